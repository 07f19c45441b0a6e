/*
 * Tests OpenRegularFile and RegularFile. Only regular files open; anything else fails with a
 * not-regular error that IsNotRegular still finds after wrapping. ReadFull keeps reading until the
 * count is met or the file ends.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "fileutil/read.h"
#include "support/socket_place.h"
#include "support/temp_tree.h"

namespace tarnwick::fileutil {
namespace {

using testing::TempTree;

TEST(OpenRegularFileTest, OnlyRegularFilesOpen) {
  TempTree t;
  std::string fifo = t.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  testing::SocketPlace place(t.root(), "sock");
  const std::string sock = place.path();
  ASSERT_FALSE(sock.empty()) << place.whyNone();
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the terminating NUL too, one byte past the path's size.
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  for (const std::string& p :
       {fifo, sock, std::string("/dev/zero"), std::string("/dev/null"), t.root()}) {
    auto f = OpenRegularFile(p);
    ASSERT_FALSE(f) << p;
    EXPECT_EQ(f.error().message(), "read " + p + ": not a regular file");
    EXPECT_TRUE(IsNotRegular(f.error()));
    EXPECT_TRUE(IsNotRegular(base::Wrap("outer", f.error())));
  }
  auto missing = OpenRegularFile(t.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + t.path("missing") + ": no such file or directory");
  // A missing file fails at open and is not classed as not-regular.
  EXPECT_FALSE(IsNotRegular(missing.error()));
}

TEST(OpenRegularFileTest, ReadFullStopsOnlyAtTheEnd) {
  TempTree t;
  std::string p = t.write("f", "0123456789");
  auto f = OpenRegularFile(p);
  ASSERT_TRUE(f) << f.error().message();
  char buf[8];
  EXPECT_EQ(f->ReadFull(buf, 4).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // The moved-to object keeps the read position, so it continues at byte 4.
  RegularFile moved = std::move(*f);
  EXPECT_EQ(moved.ReadFull(buf, 8).value(), 6u);
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_EQ(moved.ReadFull(buf, 8).value(), 0u);
  // info() reports the file's full 10 bytes, whatever has already been read.
  EXPECT_EQ(moved.info().st_size, 10);
}

}  // namespace
}  // namespace tarnwick::fileutil
