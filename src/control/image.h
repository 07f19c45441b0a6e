// Image attachments: pictures the user pastes are saved as files under
// .tarnwick/attachments of the working directory and read back as data URLs for the
// model. Both directions admit only PNG, GIF, JPEG and WebP by content, 1 byte to 10 MB,
// no symbolic link anywhere under the folder, and files that do not change while read.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::control {

inline constexpr std::string_view kAttachmentDir = ".tarnwick/attachments";
inline constexpr size_t kMaxImageBytes = 10485760;

/// The image type of data by the image rows of the WHATWG MIME Sniffing algorithm over
/// its first 512 bytes (PNG, GIF, JPEG, WebP, BMP, ICO); empty when none matches.
std::string SniffImageMime(std::string_view data);

/// The attachment extension of an accepted type (".png", ".gif", ".jpg", ".webp"), else "".
std::string imageExt(std::string_view mime);

/// Saves the image of a "data:<type>;base64,<data>" URL; the saved path, relative, with "/".
std::expected<std::string, base::Error> SaveImageDataURL(std::string_view url);
/// Saves image bytes; the extension comes from the content, never from declared.
std::expected<std::string, base::Error> SaveImageBytes(std::string_view declared,
                                                       std::string_view data);
/// Copies an image file (not a symbolic link) into the attachments folder.
std::expected<std::string, base::Error> SaveImageFile(const std::string& path);
/// Saves the clipboard's picture, read as PNG with wl-paste (Wayland) or xclip (X11).
std::expected<std::string, base::Error> SaveClipboardImage();
/// An attachment image as "data:<type>;base64,<data>".
std::expected<std::string, base::Error> ImageDataURL(std::string_view path);

/// The attachment path cleaned and checked: relative, strictly inside the folder, and
/// without symbolic links below it.
std::expected<std::string, base::Error> cleanAttachmentPath(std::string_view path);
base::Status rejectSymlinkComponents(const std::string& path, const std::string& dir);
base::Status ensureAttachmentRoot();

}  // namespace tarnwick::control
