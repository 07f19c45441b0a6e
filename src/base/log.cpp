#include "base/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace tarnwick::base::log {

namespace {

// One line per record on standard error, written with a single write(2) where the
// system allows, so lines from several threads (or processes) do not interleave.
class StderrOutput final : public Output {
 public:
  void Write(const Record& r) override {
    std::string line = Format(r);
    line += '\n';
    std::lock_guard lock(mu_);
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report a failed log write
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
};

struct State {
  std::mutex mu;
  std::shared_ptr<Output> custom;
  std::shared_ptr<Output> fallback = std::make_shared<StderrOutput>();
  std::atomic<Level> min{Level::kInfo};
};

State& state() {
  static State* s = new State;  // never destroyed: threads may still log during exit
  return *s;
}

std::shared_ptr<Output> output() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.custom ? s.custom : s.fallback;
}

void emit(Level level, std::string_view msg, std::vector<Field>&& fields) {
  if (!Enabled(level)) return;
  Record r{level, std::string(msg), std::move(fields), std::chrono::system_clock::now()};
  // The output is called outside the lock, so a slow output does not hold up SetOutput
  // and concurrent records are not serialised here.
  output()->Write(r);
}

// Whether text can be written bare: printable runes only, none of them a blank, a quote
// or '=' (which would make key=value pairs ambiguous) unless allowBlank.
bool bare(std::string_view text, bool allowBlank) {
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text, i);
    if (d.rune == kRuneError && d.size == 1) return false;
    if (!IsPrint(d.rune) || IsSpace(d.rune)) {
      if (!(allowBlank && d.rune == U' ')) return false;
    }
    if (!allowBlank && (d.rune == U'"' || d.rune == U'=')) return false;
    i += d.size;
  }
  return true;
}

std::string token(std::string_view text) {
  return !text.empty() && bare(text, false) ? std::string(text) : GoQuote(text);
}

std::string utcStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

Field Err(const base::Error& e) { return Field{"err", e.message()}; }

FileOutput::FileOutput(std::string path, size_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {}

FileOutput::~FileOutput() {
  if (fd_ >= 0) ::close(fd_);
}

void FileOutput::Write(const Record& r) {
  std::string line = Format(r);
  line += '\n';
  std::lock_guard lock(mu_);
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && static_cast<size_t>(st.st_size) >= maxBytes_) {
    ::close(fd_);
    fd_ = -1;
    (void)::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  if (fd_ < 0) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    fd_ = ::open(path_.c_str(), kFlags, 0600);
    if (fd_ < 0 && errno == ENOENT) {  // the folder is made on first use, one level deep
      if (const size_t slash = path_.rfind('/'); slash != std::string::npos && slash > 0) {
        (void)::mkdir(path_.substr(0, slash).c_str(), 0755);
        fd_ = ::open(path_.c_str(), kFlags, 0600);
      }
    }
    // Only a regular file is written: a FIFO or a device in its place would block or leak.
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) return;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void SetOutput(std::shared_ptr<Output> out) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.custom = std::move(out);
}

std::shared_ptr<Output> CurrentOutput() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.custom;
}

void SetLevel(Level min) { state().min.store(min, std::memory_order_relaxed); }

Level CurrentLevel() { return state().min.load(std::memory_order_relaxed); }

bool Enabled(Level level) { return level >= CurrentLevel(); }

void Debug(std::string_view msg, std::vector<Field> fields) {
  emit(Level::kDebug, msg, std::move(fields));
}
void Info(std::string_view msg, std::vector<Field> fields) {
  emit(Level::kInfo, msg, std::move(fields));
}
void Warn(std::string_view msg, std::vector<Field> fields) {
  emit(Level::kWarn, msg, std::move(fields));
}
void Error(std::string_view msg, std::vector<Field> fields) {
  emit(Level::kError, msg, std::move(fields));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "?";
}

std::string Format(const Record& r) {
  std::string line = utcStamp(r.time);
  line += ' ';
  line += LevelName(r.level);
  line += ' ';
  line += bare(r.message, true) ? r.message : GoQuote(r.message);
  for (const Field& f : r.fields) {
    line += ' ';
    line += token(f.key);
    line += '=';
    line += token(f.value);
  }
  return line;
}

}  // namespace tarnwick::base::log
