// The debug log as a caller and an administrator meet it: errno survives a
// message, control characters from texts cannot reach a terminal, and a log
// file that is not a regular file cannot stop a command.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "kovtest.h"

namespace {

using kovtest::LogCapture;

// Runs `body` in a child process with its standard error on `stderr_path`
// (created or truncated), killed after a few seconds should it block; the
// child's exit code, or 128 + the signal that ended it.
int run_in_child(const std::string &stderr_path, const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return -1;
  }
  if (pid == 0) {
    int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) {
      _exit(120);
    }
    alarm(5);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "waitpid: " << strerror(errno);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { kovtest::reset_settings(); }
  void TearDown() override { kovtest::reset_settings(); }
  kovtest::TempDir dir;
};

// Every write of the log fails here (standard error on /dev/full), which is
// what changed errno under the caller before. Each case sets errno to EACCES
// just before the call it checks.
struct ErrnoCase {
  const char *name;
  std::function<void()> log;
};

TEST_F(LogTest, WritingAMessageLeavesErrnoAsItWas) {
  const ErrnoCase cases[] = {
      {"header",
       [] {
         errno = EACCES;
         dbghdrclass(0, DBGC_PASSDB, KOV_LOCATION, __func__);
       }},
      {"text",
       [] {
         dbghdrclass(0, DBGC_PASSDB, KOV_LOCATION, __func__);
         errno = EACCES;
         dbgtext("some text\n");
       }},
      {"whole message",
       [] {
         errno = EACCES;
         KOV_DEBUG(0, "a message %d\n", 1);
       }},
      {"long text",
       [] {
         std::string big(5000, 'x');
         errno = EACCES;
         KOV_DEBUG(0, "%s\n", big.c_str());
       }},
      {"text with controls",
       [] {
         errno = EACCES;
         KOV_DEBUG(0, "user %s\n", "\x1b[2J");
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int rc = run_in_child(dir.file("stderr"), [&c] {
      int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (full < 0 || dup2(full, STDERR_FILENO) < 0) {
        return 121;
      }
      debuglevel_set_class(DBGC_PASSDB, 10);
      c.log();
      return errno == EACCES ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << "errno changed by writing the " << c.name;
  }
}

// "Error was %s" with strerror(errno) among the arguments: they are evaluated
// after the header is written, and must still see the caller's errno.
TEST_F(LogTest, ErrorWasNamesTheCallersError) {
  int rc = run_in_child(dir.file("stderr"), [] {
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0 || dup2(full, STDERR_FILENO) < 0) {
      return 121;
    }
    LogCapture log(0);
    errno = EACCES;
    KOV_DEBUG(0, "unable to open file f. Error was %s\n", strerror(errno));
    return log.has(std::string("unable to open file f. Error was ") + strerror(EACCES) + "\n") ? 0
                                                                                               : 1;
  });
  EXPECT_EQ(rc, 0);
}

struct EscapeCase {
  const char *name;
  std::string text;      // given as a %s argument
  std::string expected;  // what the log holds
};

void PrintTo(const EscapeCase &c, std::ostream *os) { *os << c.name; }

class LogEscapeTest : public LogTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(LogEscapeTest, ControlCharactersOfTextsAreEscaped) {
  const EscapeCase &c = GetParam();
  const std::string path = dir.file("kov.log");
  kovtest::reset_settings({{"log file", path}, {"log level", "1"}});
  LogCapture log(1);
  KOV_DEBUG(1, "user %s here\n", c.text.c_str());
  kovtest::reset_settings();
  std::string content = kovtest::read_file(path);
  std::string want = "user " + c.expected + " here\n";
  ASSERT_GE(content.size(), want.size()) << content;
  EXPECT_EQ(content.substr(content.size() - want.size()), want);
  EXPECT_EQ(content.find('\x1b'), std::string::npos);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text, want) << "the sink sees what was written";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LogEscapeTest,
    ::testing::Values(
        EscapeCase{"terminal_sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        EscapeCase{"clear_screen_and_title", "\x1b]0;owned\x07\x1b[2J",
                   "\\x1b]0;owned\\x07\\x1b[2J"},
        EscapeCase{"carriage_return_overwrites", "alice\rmallory", "alice\\x0dmallory"},
        EscapeCase{"tab_backspace_delete", "a\tb\bc\x7f", "a\\x09b\\x08c\\x7f"},
        EscapeCase{"first_and_last_control", std::string("\x01x\x1f"), "\\x01x\\x1f"},
        EscapeCase{"utf8_unchanged", "J\xc3\xb6rg \xe2\x82\xac", "J\xc3\xb6rg \xe2\x82\xac"},
        // A raw byte of the C1 range is a control to a terminal that takes
        // 8-bit controls; other bytes that are not UTF-8 stay as they are.
        EscapeCase{"raw_c1_bytes_escaped_other_high_bytes_unchanged", "\x80\x9b\xff\xe9",
                   "\\x80\\x9b\xff\xe9"},
        EscapeCase{"c1_as_utf8",
                   "a\xc2\x9b"
                   "31mb\xc2\x85",
                   "a\\u009b31mb\\u0085"},
        EscapeCase{"bidi_override", "evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},
        EscapeCase{
            "bidi_embeddings_and_isolates",
            "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8"
            "\xe2\x81\xa9",
            "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
        // The other format characters (zero-width, the byte-order mark, the
        // soft hyphen, the deprecated U+206A) are escaped as the bidi ones.
        EscapeCase{"format_characters", "\xe2\x80\x8b\xef\xbb\xbf\xc2\xad\xe2\x81\xaa",
                   "\\u200b\\ufeff\\u00ad\\u206a"},
        EscapeCase{"neighbours_of_the_format_characters_unchanged",
                   "\xc2\xa0\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xb0",
                   "\xc2\xa0\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xb0"},
        // A text cannot end the message's line and forge one of its own.
        EscapeCase{"line_ends_of_a_text", "zz\n[2026/01/01 00:00:00.000000, level 0] FORGED\r",
                   "zz\\x0a[2026/01/01 00:00:00.000000, level 0] FORGED\\x0d"},
        EscapeCase{"backslash_unchanged", "a\\x1b", "a\\x1b"},
        EscapeCase{"plain", "alice", "alice"}),
    [](const ::testing::TestParamInfo<EscapeCase> &info) { return std::string(info.param.name); });

// The message's own line ends stay: a message ends with one, and its format
// may hold more. A text put into it keeps none.
TEST_F(LogTest, TheFormatsLineEndsStayATextsAreEscaped) {
  LogCapture log(0);
  KOV_DEBUG(0, "first\n.");
  KOV_DEBUG(0, "%s\n", "x\ny");
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_EQ(log.entries()[0].text, "first\n.");
  EXPECT_EQ(log.entries()[1].text, "x\\x0ay\n");
}

// The conversions come out as printf makes them; only texts are escaped.
TEST_F(LogTest, ConversionsAreFormattedAsPrintfDoes) {
  LogCapture log(0);
  KOV_DEBUG(0, "[%5s|%-5s|%.2s|%.*s|%c|%%]\n", "ab", "cd", "efgh", 1, "ij", 'k');
  // %hhu and %hd get ints on purpose: the conversion narrows them, as
  // printf's does (clang's format check says so; gcc's does not).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat"
#endif
  KOV_DEBUG(0, "%d %5u %-4ld| %lld %zu %zd %x %08X %#o %hhu %hd %jd\n", -1, 7u, 3L, -4LL,
            static_cast<size_t>(5), static_cast<ssize_t>(-6), 255u, 0xBEEFu, 8u, 300, -2,
            static_cast<intmax_t>(9));
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  KOV_DEBUG(0, "%*d|%-*d|%.3f|%g\n", 4, 1, 3, 2, 1.5, 0.25);
  ASSERT_EQ(log.entries().size(), 3u);
  EXPECT_EQ(log.entries()[0].text, "[   ab|cd   |ef|i|k|%]\n");
  EXPECT_EQ(log.entries()[1].text, "-1     7 3   | -4 5 -6 ff 0000BEEF 010 44 -2 9\n");
  EXPECT_EQ(log.entries()[2].text, "   1|2  |1.500|0.25\n");
}

// A name in the file with a terminal sequence, logged by the module's reader
// as a malformed line, reaches the log file escaped.
TEST_F(LogTest, NamesFromTheFileAreEscapedInTheLogFile) {
  const std::string kov = dir.file("kovpasswd");
  const std::string path = dir.file("kov.log");
  kovtest::write_file(kov, "evil\x1b[2J\x1b[H:notanumber:x\n");
  kovtest::load_module_once();
  kovtest::reset_settings({{"log file", path}, {"log level", "0"}});
  {
    kovtest::Backend b(kov);
    kovtest::SamuPtr acct;
    EXPECT_NE(pdb_call_getsampwnam(b.methods(), acct, "alice"), STATUS_SUCCESS);
  }
  kovtest::reset_settings();
  std::string content = kovtest::read_file(path);
  EXPECT_EQ(content.find('\x1b'), std::string::npos) << content;
  EXPECT_NE(content.find("user evil\\x1b[2J\\x1b[H (uid not number)"), std::string::npos)
      << content;
}

// A log file at the file-size limit: every write of it fails with EFBIG.
// The process goes on (SIGXFSZ would have ended it), the messages still
// reach the sink, and standard error gets one warning, not one per message.
TEST_F(LogTest, ALogFileThatTakesNoMoreWritesIsWarnedAboutOnceAndNeverEndsTheProcess) {
  const std::string path = dir.file("kov.log");
  const std::string before(100, 'x');
  kovtest::write_file(path, before);
  const std::string err_path = dir.file("stderr");
  int rc = run_in_child(err_path, [&path, &before] {
    struct rlimit rl = {before.size(), RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) {
      return 121;
    }
    kovtest::reset_settings({{"log file", path}, {"log level", "1"}});
    LogCapture log(1);
    for (int i = 0; i < 3; i++) {
      KOV_DEBUG(1, "message %d\n", i);
    }
    return log.entries().size() == 3 ? 0 : 2;
  });
  EXPECT_EQ(rc, 0) << "128 + 25: SIGXFSZ ended the process";
  EXPECT_EQ(kovtest::read_file(err_path), "debug: cannot write to log file " + path + ": " +
                                              strerror(EFBIG) + "; messages are dropped\n");
  EXPECT_EQ(kovtest::read_file(path), before);
}

// A "log file" of a kernel interface: a message written to
// /proc/sys/kernel/hostname would set the host name. Refused with one
// warning naming the kind, like any file that is not one, and never written.
TEST_F(LogTest, ALogFileOfAKernelInterfaceIsRefused) {
  const std::pair<std::string, std::string> files[] = {{"/proc/self/comm", "proc"},
                                                       {"/sys/kernel/address_bits", "sysfs"}};
  for (const auto &file : files) {
    const std::string &path = file.first, &kind = file.second;
    if (!kovtest::file_exists(path)) {
      continue;  // not on this system
    }
    SCOPED_TRACE(path);
    const std::string err_path = dir.file("stderr");
    int rc = run_in_child(err_path, [&path] {
      kovtest::reset_settings({{"log file", path}, {"log level", "1"}});
      KOV_DEBUG(1, "first message\n");
      return 0;
    });
    EXPECT_EQ(rc, 0);
    const std::string err = kovtest::read_file(err_path);
    EXPECT_EQ(err.find("debug: cannot open log file " + path + ": on a " + kind +
                       " file system, which stores no data; logging to stderr\n"),
              0u)
        << err;
    EXPECT_NE(err.find("\nfirst message\n"), std::string::npos) << err;
  }
}

// What a kind of "log file" does: `warns` when it is refused (messages then go
// to standard error), else the messages are in `path`.
struct LogFileCase {
  const char *name;
  std::function<std::string(const std::string &dir)> make;  // the "log file" value
  bool warns;
  bool goes_to_file;
  bool with_reader = false;  // a process holds the FIFO open for reading
};
void PrintTo(const LogFileCase &c, std::ostream *os) { *os << c.name; }

class LogFileKindTest : public LogTest, public ::testing::WithParamInterface<LogFileCase> {};

TEST_P(LogFileKindTest, OnlyRegularFilesAreOpenedAndNothingWaits) {
  const LogFileCase &c = GetParam();
  const std::string path = c.make(dir.path());
  const std::string before =
      c.goes_to_file && kovtest::file_exists(path) ? kovtest::read_file(path) : "";
  int reader = -1;
  if (c.with_reader) {
    reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << strerror(errno);
  }
  const std::string err_path = dir.file("stderr");
  int rc = run_in_child(err_path, [&path] {
    kovtest::reset_settings({{"log file", path}, {"log level", "1"}});
    KOV_DEBUG(1, "first message\n");
    KOV_DEBUG(1, "second message\n");
    return 0;
  });
  if (reader >= 0) {
    close(reader);
  }
  EXPECT_EQ(rc, 0) << "128 + 14: the child waited until its alarm";
  const std::string err = kovtest::read_file(err_path);
  const std::string warning =
      "debug: cannot open log file " + path + ": not a regular file; logging to stderr\n";
  if (c.warns) {
    EXPECT_EQ(err.find(warning), 0u) << err;
    EXPECT_EQ(err.find("debug:", 1), std::string::npos) << "one warning: " << err;
    EXPECT_NE(err.find("\nfirst message\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\nsecond message\n"), std::string::npos) << err;
  } else {
    EXPECT_EQ(err, "") << "nothing on standard error";
  }
  if (c.goes_to_file) {
    std::string content = kovtest::read_file(path);
    EXPECT_EQ(content.rfind(before, 0), 0u) << "appended: " << content;
    EXPECT_NE(content.find("\nfirst message\n"), std::string::npos) << content;
    EXPECT_NE(content.find("\nsecond message\n"), std::string::npos) << content;
    EXPECT_EQ(kovtest::file_mode(path), 0600u);
  }
}

std::string make_fifo(const std::string &dir) {
  std::string p = dir + "/fifo";
  EXPECT_EQ(mkfifo(p.c_str(), 0600), 0) << strerror(errno);
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LogFileKindTest,
    ::testing::Values(
        LogFileCase{"fifo_without_a_reader", make_fifo, true, false},
        LogFileCase{"fifo_with_a_reader", make_fifo, true, false, true},
        LogFileCase{"symlink_to_a_fifo",
                    [](const std::string &dir) {
                      std::string fifo = make_fifo(dir);
                      std::string link = dir + "/link";
                      EXPECT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
                      return link;
                    },
                    true, false},
        LogFileCase{"character_device",
                    [](const std::string &) { return std::string("/dev/full"); }, true, false},
        LogFileCase{"null_device", [](const std::string &) { return std::string("/dev/null"); },
                    false, false},
        LogFileCase{"new_file", [](const std::string &dir) { return dir + "/new.log"; }, false,
                    true},
        LogFileCase{"existing_file",
                    [](const std::string &dir) {
                      kovtest::write_file(dir + "/old.log", "earlier\n");
                      return dir + "/old.log";
                    },
                    false, true},
        LogFileCase{"symlink_to_a_file",
                    [](const std::string &dir) {
                      kovtest::write_file(dir + "/real.log", "earlier\n");
                      EXPECT_EQ(symlink((dir + "/real.log").c_str(), (dir + "/link").c_str()), 0);
                      return dir + "/link";
                    },
                    false, true}),
    [](const ::testing::TestParamInfo<LogFileCase> &info) { return std::string(info.param.name); });

// A program that shows the messages itself takes them off standard error:
// they still reach the sink, and the log file when one is set; only a log
// file that cannot be used is still warned about there.
struct QuietCase {
  const char *name;
  std::function<std::string(const std::string &dir)> make;  // the "log file" value
  bool warns;
  bool goes_to_file;
};
void PrintTo(const QuietCase &c, std::ostream *os) { *os << c.name; }

class LogQuietTest : public LogTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(LogQuietTest, MessagesReachTheSinkAndTheLogFileButNotStandardError) {
  const QuietCase &c = GetParam();
  const std::string path = c.make(dir.path());
  const std::string err_path = dir.file("stderr");
  int rc = run_in_child(err_path, [&path] {
    debug_set_stderr(false);
    kovtest::reset_settings({{"log file", path}, {"log level", "1"}});  // kept across a reopen
    LogCapture capture(1);
    KOV_DEBUG(1, "first message\n");
    KOV_DEBUG(0, "second message\n");
    return capture.count("first message\n", 1) == 1 && capture.count("second message\n", 0) == 1
               ? 0
               : 1;
  });
  EXPECT_EQ(rc, 0) << "the sink saw both messages";
  const std::string err = kovtest::read_file(err_path);
  if (c.warns) {
    EXPECT_EQ(err, "debug: cannot open log file " + path + ": not a regular file; not logging\n");
  } else {
    EXPECT_EQ(err, "") << "nothing on standard error";
  }
  if (c.goes_to_file) {
    const std::string content = kovtest::read_file(path);
    EXPECT_NE(content.find("\nfirst message\n"), std::string::npos) << content;
    EXPECT_NE(content.find("\nsecond message\n"), std::string::npos) << content;
  }
}

INSTANTIATE_TEST_SUITE_P(
    LogFiles, LogQuietTest,
    ::testing::Values(
        QuietCase{"no_log_file", [](const std::string &) { return std::string(); }, false, false},
        QuietCase{"a_log_file", [](const std::string &dir) { return dir + "/kov.log"; }, false,
                  true},
        QuietCase{"a_fifo", make_fifo, true, false}),
    [](const ::testing::TestParamInfo<QuietCase> &info) { return std::string(info.param.name); });

TEST_F(LogTest, StandardErrorIsTheDefaultAndCanComeBack) {
  const std::string err_path = dir.file("stderr");
  int rc = run_in_child(err_path, [] {
    KOV_DEBUG(0, "before\n");
    debug_set_stderr(false);
    KOV_DEBUG(0, "hidden\n");
    debug_set_stderr(true);
    KOV_DEBUG(0, "after\n");
    return 0;
  });
  EXPECT_EQ(rc, 0);
  const std::string err = kovtest::read_file(err_path);
  EXPECT_NE(err.find("\nbefore\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("hidden"), std::string::npos) << err;
  EXPECT_NE(err.find("\nafter\n"), std::string::npos) << err;
}

}  // namespace
