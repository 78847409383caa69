/*
 * Checks the logger against real files in a temporary folder. The LogDir tests cover Configure,
 * line format, file modes, rotation at the size limit and several threads writing at once; the
 * FailingOps tests replace the writer's system calls to make close, open and rename fail on
 * demand. Most tests shrink the limit or extend a file with truncate, so rotation is reached with
 * little data. The logger is process-wide, so the fixture points it back at standard error after
 * each test.
 */
#include "firmware/logging/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware/base/test_process_home.h"

namespace padwire::logging {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so comparing with "" does not prove that the
// file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is on disk when Put
  // returns.
  std::ofstream(path, std::ios::binary) << text;
}

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = padwire::testing::MakeTempFolder("padwire-logging-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // Comes before the folder is removed: it closes the log file and keeps the next test from
    // inheriting this one's destination.
    ASSERT_TRUE(Configure("", false).ok());
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(LogDir, ConfigureWritesStampedLinesToAPrivateFile) {
  Result<std::string> path = Configure(dir_, true);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, dir_ + "/logs/kavora.log");
  Printf("[test] hello %d", 7);
  Print("[test] already ended\n");
  std::string text = Slurp(*path);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[test\] hello 7\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[test\] already ended\n)");
  // regex_match must cover the whole text, so an extra line, or a second line feed after the
  // message that already had one, would fail.
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Turning file logging off stops the file and goes back to standard error.
  ASSERT_EQ(*Configure(dir_, false), "");
  Print("[test] not in the file");
  EXPECT_EQ(Slurp(*path), text);
}

TEST_F(LogDir, ConfigureWithoutFile) {
  struct Case {
    std::string data_path;
    bool on;
  };
  // An empty path gives no file even when logging is on. The last case shows that an unusable path
  // is neither an error nor created while logging is off.
  const Case cases[] = {{"", true}, {"", false}, {"/nonexistent/x", false}};
  for (const Case& c : cases) {
    Result<std::string> path = Configure(c.data_path, c.on);
    ASSERT_TRUE(path.ok()) << c.data_path;
    EXPECT_EQ(*path, "");
  }
  EXPECT_FALSE(fs::exists("/nonexistent/x"));
}

TEST_F(LogDir, ConfigureFailureKeepsStandardError) {
  ASSERT_TRUE(Configure(dir_, true).ok());
  // This is the tee over standard error and the log file; the second Configure closes its file
  // half.
  std::shared_ptr<Writer> before = Current();
  // A plain file in the place of the data folder makes creating "logs" beneath it fail.
  Put(dir_ + "/blocked", "a file where the folder should be");
  Result<std::string> path = Configure(dir_ + "/blocked", true);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(Current(), Stderr());
  // A writer handed out before goes on writing to standard error only.
  EXPECT_TRUE(before->Write("[test] after reconfigure\n").ok());
}

TEST_F(LogDir, RotatesWhenALineWouldPassTheLimit) {
  Result<std::string> path = Configure(dir_, true);
  ASSERT_TRUE(path.ok());
  // The backups can be planted after Configure because the writer looks at them only when it
  // rotates.
  Put(*path + ".1", "one");
  Put(*path + ".2", "two");
  Put(*path + ".3", "three");
  // Sparse: the file reads as 5242879 bytes without using them.
  ASSERT_EQ(truncate(path->c_str(), kMaxLogFileBytes - 1), 0);
  // One byte is left below the limit, so the stamped line cannot fit and rotation comes before the
  // write.
  Print("[test] first line of the new file");

  // Each backup has moved up by one and "three", the oldest, is gone.
  EXPECT_EQ(Slurp(*path + ".3"), "two");
  EXPECT_EQ(Slurp(*path + ".2"), "one");
  EXPECT_EQ(fs::file_size(*path + ".1"), kMaxLogFileBytes - 1);
  EXPECT_FALSE(fs::exists(*path + ".4"));
  std::string text = Slurp(*path);
  EXPECT_NE(text.find("[test] first line of the new file\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogDir, LimitIsInclusive) {
  const std::string path = dir_ + "/x.log";
  auto writer = RotatingWriter::Open(path);
  ASSERT_TRUE(writer.ok());
  ASSERT_EQ(truncate(path.c_str(), kMaxLogFileBytes - 4), 0);
  // The size plus 4 equals the limit, and only a larger sum rotates; the single byte written next
  // is what passes it.
  ASSERT_TRUE((*writer)->Write("abcd").ok());  // reaches exactly 5 MiB
  EXPECT_FALSE(fs::exists(path + ".1"));
  ASSERT_TRUE((*writer)->Write("e").ok());
  EXPECT_EQ(fs::file_size(path + ".1"), kMaxLogFileBytes);
  EXPECT_EQ(Slurp(path), "e");
}

// Several threads log at once while the file rotates under them: every line lands whole,
// exactly once, in the order each thread wrote it, and no file passes the limit. The
// output fits the file and its three backups, so nothing is rotated away.
TEST_F(LogDir, ThreadsLoggingAcrossRotationsKeepEveryLineWhole) {
  constexpr size_t kLimit = 16 * 1024;
  constexpr int kThreads = 8;
  // 720 lines of 64 bytes make 46080 bytes. A file of 16384 bytes holds exactly 256 lines, so the
  // split is 256, 256 and 208 over three files.
  constexpr int kLines = 90;  // 8 * 90 lines of 64 bytes: about 2.8 limits, 2 rotations
  const std::string path = dir_ + "/t.log";
  auto writer = RotatingWriter::Open(path, kLimit);
  ASSERT_TRUE(writer.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads borrow the writer by reference, which holds because they are joined before
    // `writer` goes out of scope.
    threads.emplace_back([&w = **writer, t] {
      for (int n = 0; n < kLines; ++n) {
        char head[32];
        std::snprintf(head, sizeof head, "[t%d] line %04d ", t, n);
        std::string line = head;
        // The 15-character head is padded to 63, and the line feed makes 64, so a torn or merged
        // line shows up as a wrong length or shape.
        line.resize(63, 'x');
        line += '\n';
        EXPECT_TRUE(w.Write(line).ok());
      }
    });
  }
  for (auto& th : threads) th.join();

  // Oldest first: ".2" (or ".3"), ".1", then the current file.
  std::map<int, int> next;  // thread -> next line number expected
  const std::regex shape(R"(\[t(\d)\] line (\d{4}) x+)");
  int files = 0;
  // Read from oldest to newest, each thread's numbers must run on from one file to the next; a
  // lost, repeated or reordered line breaks the count.
  for (const std::string& name : {path + ".3", path + ".2", path + ".1", path}) {
    if (!fs::exists(name)) continue;
    ++files;
    EXPECT_LE(fs::file_size(name), kLimit) << name;
    std::istringstream in(Slurp(name));
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape) && line.size() == 63) << name << ": " << line;
      const int t = std::stoi(m[1]);
      EXPECT_EQ(std::stoi(m[2]), next[t]++) << name << ": " << line;
    }
  }
  // Without two rotations the checks above could pass without having tested any line written
  // across a rotation.
  EXPECT_GE(files, 3) << "the run did not rotate twice";
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// Failure injection on a small limit: the writer's system calls fail as scripted.
class FailingOps : public LogDir {
 protected:
  // The writer keeps its own copy of these functions, but they capture `this`, so a test can set
  // the fixture's counters after opening the writer and still steer it.
  FileOps Ops() {
    FileOps ops = FileOps::System();
    FileOps real = FileOps::System();
    ops.close = [this, real](int fd) {
      // The descriptor is really closed before the failure is reported, which matches how Linux
      // behaves and leaks nothing.
      int rc = real.close(fd);
      if (fail_close_ > 0) {
        --fail_close_;
        errno = EIO;
        return -1;
      }
      return rc;
    };
    ops.rename = [this, real](const std::string& from, const std::string& to) {
      ++renames_;
      // Only moving the live file to ".1" fails; the shifts between backups still go through, and
      // `renames_` counts both kinds.
      if (fail_main_rename_ && from == path() && to == path() + ".1") {
        errno = EACCES;
        return -1;
      }
      return real.rename(from, to);
    };
    ops.open = [this, real](const std::string& p) {
      if (fail_open_ > 0) {
        --fail_open_;
        errno = EMFILE;
        return -1;
      }
      return real.open(p);
    };
    return ops;
  }
  std::string path() const { return dir_ + "/f.log"; }
  int fail_close_ = 0;
  int fail_open_ = 0;
  bool fail_main_rename_ = false;
  int renames_ = 0;
};

TEST_F(FailingOps, FailedCloseStillRotatesAndKeepsLogging) {
  auto writer = RotatingWriter::Open(path(), 10, Ops());
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE((*writer)->Write("0123456789").ok());
  fail_close_ = 1;
  // 10 + 3 bytes pass the limit of 10, so this write rotates and meets the failed close. "def"
  // then brings the new file to 6 bytes and stays in it.
  ASSERT_TRUE((*writer)->Write("abc").ok());
  ASSERT_TRUE((*writer)->Write("def").ok());
  EXPECT_EQ(Slurp(path() + ".1"), "0123456789");
  EXPECT_EQ(Slurp(path()), "abcdef");
}

TEST_F(FailingOps, FailedOpenIsRetriedAtTheNextWrite) {
  auto writer = RotatingWriter::Open(path(), 10, Ops());
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE((*writer)->Write("0123456789").ok());
  fail_open_ = 1;
  // The old file has already moved to ".1" when the open fails, so only this message is lost; the
  // next write finds no descriptor and opens the file again.
  Error err = (*writer)->Write("lost");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("open " + path()), std::string::npos) << err.message();
  ASSERT_TRUE((*writer)->Write("kept").ok());
  EXPECT_EQ(Slurp(path()), "kept");
  EXPECT_EQ(Slurp(path() + ".1"), "0123456789");
}

TEST_F(FailingOps, FailedRenameDoesNotRotateOnEveryWrite) {
  Put(path() + ".1", "one");
  Put(path() + ".2", "two");
  auto writer = RotatingWriter::Open(path(), 10, Ops());
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE((*writer)->Write("0123456789").ok());
  fail_main_rename_ = true;
  // Takes the file to 11 bytes after a failed attempt that puts the next one past 20. The eight
  // single bytes that follow end at 19, so they trigger no renames.
  ASSERT_TRUE((*writer)->Write("a").ok());
  int renames_after_first = renames_;
  for (int k = 0; k < 8; ++k) ASSERT_TRUE((*writer)->Write("b").ok());
  EXPECT_EQ(renames_, renames_after_first);  // no further attempts within the next limit
  EXPECT_EQ(Slurp(path()), "0123456789abbbbbbbb");
  // The backups had already shifted when the main rename failed, which leaves no ".1" for now.
  EXPECT_EQ(Slurp(path() + ".2"), "one");
  EXPECT_EQ(Slurp(path() + ".3"), "two");

  // Once the file has grown by another limit, rotation is tried again and works.
  fail_main_rename_ = false;
  // 19 + 2 is 21, past 20, so rotation runs again and the 19-byte file becomes ".1".
  ASSERT_TRUE((*writer)->Write("cc").ok());
  EXPECT_EQ(Slurp(path() + ".1"), "0123456789abbbbbbbb");
  EXPECT_EQ(Slurp(path()), "cc");
}

TEST_F(LogDir, ClosedWriterDropsLines) {
  auto writer = RotatingWriter::Open(dir_ + "/c.log");
  ASSERT_TRUE(writer.ok());
  (*writer)->Close();
  EXPECT_TRUE((*writer)->Write("dropped").ok());
  EXPECT_EQ(Slurp(dir_ + "/c.log"), "");
}

// Records the bytes even when it returns an error, so a test can tell that a destination was
// reached from what it answered.
class FakeWriter : public Writer {
 public:
  explicit FakeWriter(Error err) : err_(std::move(err)) {}
  Error Write(std::string_view bytes) override {
    got.append(bytes);
    return err_;
  }
  std::string got;

 private:
  Error err_;
};

TEST(TeeWriterTest, ResultTable) {
  struct Case {
    const char* first;
    const char* second;
    const char* want;
  };
  // An empty string stands for a destination that succeeds. The last row has both fail, and the
  // first one's error wins.
  const Case cases[] = {
      {"", "", ""}, {"stderr", "", "stderr"}, {"", "file", "file"}, {"stderr", "file", "stderr"}};
  for (const Case& c : cases) {
    auto first = std::make_shared<FakeWriter>(*c.first ? Error(c.first) : Error());
    auto second = std::make_shared<FakeWriter>(*c.second ? Error(c.second) : Error());
    TeeWriter tee(first, second);
    EXPECT_EQ(tee.Write("line\n").message(), c.want);
    EXPECT_EQ(first->got, "line\n");
    // Holds in every row, including those where the first destination failed.
    EXPECT_EQ(second->got, "line\n");
  }
}

}  // namespace
}  // namespace padwire::logging
