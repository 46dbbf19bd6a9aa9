// kovadmin edit, driven with editor scripts (sed and cp on the copy) through
// every branch: no change, a good change installed byte for byte, problems
// refused with the file untouched and the copy kept, the question on a
// terminal (edit again, discard, install anyway), a change by another
// process during the edit, lookups while the editor runs, the private copy
// and its removal, the ending signals held from the editor's return to the
// end of the install and caught while the editor runs, an editor that writes
// the copy again after it returned or leaves no file there, and a Unix user
// database that cannot be read.
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kovadmin_support.h"
#include "lock_probe.h"

namespace {

using kovadmin_test::contains;
using kovadmin_test::describe;
using kovadmin_test::result;
using kovadmin_test::run_on_terminal;
using kovadmin_test::started;
using kovtest::file_exists;
using kovtest::file_mode;
using kovtest::read_file;
using kovtest::split_lines;
using kovtest::write_file;

std::string line(const std::string &name, unsigned uid, const std::string &flags = "U          ") {
  return kovtest::kov_line(name, uid, std::string(32, 'X'), kovtest::hex32(0x22), flags);
}

const std::string kHash = kovtest::hex32(0x22);

// Whether process `pid` has the file at `path` open.
bool has_open(pid_t pid, const std::string &path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(fds.c_str());
  bool found = false;
  while (struct dirent *e = d != nullptr && !found ? readdir(d) : nullptr) {
    char target[PATH_MAX];
    ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    found = n > 0 && std::string(target, static_cast<size_t>(n)) == real;
  }
  if (d != nullptr) closedir(d);
  return found;
}

// Waits (boundedly) until `done` holds; whether it did.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 3000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class KovadminEdit : public kovadmin_test::KovadminTest {
 protected:
  void SetUp() override {
    KovadminTest::SetUp();
    write_file(passwd_, read_file(passwd_) + kovtest::passwd_line("dave", 2004), 0644);
    tmp_ = dir_.file("tmp");
    ASSERT_EQ(mkdir(tmp_.c_str(), 0755), 0);
    setenv("TMPDIR", tmp_.c_str(), 1);
    unsetenv("VISUAL");
    write_file(kovpasswd_, original_);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    unsetenv("EDITOR");
    EXPECT_FALSE(contains(outputs_, kHash)) << "a hash was printed";
  }

  // The editor: a shell script with `body`, given the copy's path as $1.
  // It notes the path in `noted_path()` first.
  void editor(const std::string &body) {
    const std::string script = dir_.file("editor.sh");
    write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + dir_.file("path") + "'\n" + body,
               0755);
    setenv("EDITOR", script.c_str(), 1);
  }
  std::string noted_path() { return read_file(dir_.file("path")); }
  // An editor that puts `content` in place of the copy, whatever it held.
  void editor_writing(const std::string &content) {
    const std::string want = dir_.file("want");
    write_file(want, content);
    editor("cat '" + want + "' > \"$1\"\n");
  }
  // What is left in $TMPDIR.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    DIR *d = opendir(tmp_.c_str());
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    if (d != nullptr) closedir(d);
    return names;
  }

  std::string tmp_;
  const std::string original_ = line("alice", 2001) + line("bob", 2002) +
                                "# a comment the file keeps\n" + line("carol", 2003);
};

TEST_F(KovadminEdit, AnUnchangedCopyInstallsNothing) {
  // Saved without a change (its time is new, its bytes are not).
  editor("touch \"$1\"\n");
  struct stat before;
  ASSERT_EQ(stat(kovpasswd_.c_str(), &before), 0);
  result r = kovadmin({"edit"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "no changes to " + kovpasswd_ + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(file(), original_);
  struct stat after;
  ASSERT_EQ(stat(kovpasswd_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  EXPECT_TRUE(leftovers().empty());
}

// A good edit goes into the file as it was written, byte for byte, and the
// counts of its lines are told.
struct good_edit {
  const char *name;
  std::string content;
  std::string counts;
};

TEST_F(KovadminEdit, AGoodEditIsInstalledByteForByte) {
  const std::vector<good_edit> cases = {
      {"flags changed",
       line("alice", 2001) + line("bob", 2002, "UD         ") + "# a comment the file keeps\n" +
           line("carol", 2003),
       "0 lines added, 0 removed, 1 changed"},
      {"a line removed", line("alice", 2001) + "# a comment the file keeps\n" + line("carol", 2003),
       "0 lines added, 1 removed, 0 changed"},
      {"lines pasted back, a comment dropped",
       line("alice", 2001) + line("bob", 2002) + line("carol", 2003) + "\n# blank line above\n",
       "2 lines added, 1 removed, 0 changed"},
      {"emptied", "", "0 lines added, 4 removed, 0 changed"},
  };
  for (const auto &c : cases) {
    write_file(kovpasswd_, original_);
    editor_writing(c.content);
    result r = kovadmin({"edit"});
    EXPECT_EQ(r.status, 0) << c.name << describe(r);
    EXPECT_EQ(r.out, "installed the edit of " + kovpasswd_ + ": " + c.counts + "\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(file(), c.content) << c.name;
    EXPECT_EQ(file_mode(kovpasswd_), 0600u) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

// -q: an installed edit and an unchanged copy say nothing, as every change
// done says nothing; a refused edit still says why.
TEST_F(KovadminEdit, QuietSaysNothingForAnEditDone) {
  editor("touch \"$1\"\n");
  result r = kovadmin({"-q", "edit"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out + r.err, "");
  editor_writing(line("alice", 2001) + line("carol", 2003));
  r = kovadmin({"-q", "edit"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(file(), line("alice", 2001) + line("carol", 2003));
  editor("echo garbage >> \"$1\"\n");
  r = kovadmin({"-q", "edit"});
  EXPECT_NE(r.status, 0) << describe(r);
  EXPECT_NE(r.err, "") << describe(r);
}

TEST_F(KovadminEdit, TheCopyIsPrivateAndGoneAfterTheInstall) {
  const std::string seen = dir_.file("seen");
  editor("stat -c '%a %u' \"$1\" \"$(dirname \"$1\")\" > '" + seen + "'\n" +
         "sed -i 's/^bob:/bobby:/' \"$1\"\n");
  write_file(passwd_, read_file(passwd_) + kovtest::passwd_line("bobby", 2002), 0644);
  result r = kovadmin({"edit"});
  ASSERT_EQ(r.status, 0) << describe(r);
  const std::string copy = noted_path();
  // $TMPDIR/kovadmin-edit.XXXXXX/kovpasswd: a directory of a random name.
  const std::string prefix = tmp_ + "/kovadmin-edit.";
  ASSERT_EQ(copy.compare(0, prefix.size(), prefix), 0) << copy;
  EXPECT_EQ(copy.size(), prefix.size() + 6 + std::string("/kovpasswd").size()) << copy;
  std::string uid = std::to_string(getuid());
  EXPECT_EQ(read_file(seen), "600 " + uid + "\n700 " + uid + "\n");
  EXPECT_FALSE(file_exists(copy));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(contains(file(), "\nbobby:2002:")) << file();
}

TEST_F(KovadminEdit, AnEditorThatWritesANewFileAndABackupIsFollowed) {
  // As editors that save by rename do: a new file of their own mode in the
  // copy's place, and a backup beside it, which holds the hashes too.
  editor(
      "cp \"$1\" \"$1~\"\nsed 's/^bob:2002:/bob:2012:/' \"$1\" > \"$1.new\"\n"
      "chmod 644 \"$1.new\"\nmv \"$1.new\" \"$1\"\n");
  // bob's Unix user moves with him: a stored uid other than the Unix user's
  // is a problem that check reports (and edit warns about).
  std::string users = read_file(passwd_);
  const std::string bob = kovtest::passwd_line("bob", 2002, "Bob Builder");
  ASSERT_NE(users.find(bob), std::string::npos);
  users.replace(users.find(bob), bob.size(), kovtest::passwd_line("bob", 2012, "Bob Builder"));
  write_file(passwd_, users, 0644);
  result r = kovadmin({"edit"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(contains(file(), "\nbob:2012:")) << file();
  EXPECT_EQ(file_mode(kovpasswd_), 0600u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(KovadminEdit, ALockHeldTooLongIsBusyAndKeepsTheCopy) {
  const std::string marker = dir_.file("edited");
  const std::string go = dir_.file("go");
  editor("sed -i 's/^bob:2002:/bob:2012:/' \"$1\"\n: > '" + marker + "'\nwhile [ ! -e '" + go +
         "' ]; do sleep 0.01; done\n");
  started run(argv_of({"edit"}), {});
  for (int i = 0; i < 3000 && !file_exists(marker); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(file_exists(marker)) << "the editor never ran";
  kovtest::LockHolder writer(kovpasswd_, "w", -1);
  ASSERT_TRUE(writer.wait_ready());
  write_file(go, "");
  result r = run.wait();
  writer.release();
  EXPECT_EQ(r.status, 6) << describe(r);
  const std::string copy = noted_path();
  EXPECT_TRUE(contains(r.err, "busy")) << r.err;
  EXPECT_TRUE(contains(r.err, "kovadmin: edit: the edited copy is kept at " + copy + "\n"))
      << r.err;
  EXPECT_EQ(file(), original_);
  EXPECT_TRUE(contains(read_file(copy), "\nbob:2012:"));
}

// Problems that make accounts unreadable, duplicated or unchangeable.
struct bad_edit {
  const char *name;
  std::string added;  // appended to the file by the editor
  std::string where;  // ":LINE: " of the copy, as the message has it
};

const std::vector<bad_edit> kBadEdits = {
    {"a malformed line", "garbage without a colon\n", ":5: "},
    {"a second line of a name", line("Alice", 2004), ":5: "},
    {"a uid twice", line("dave", 2001), ":5: "},
    {"an account without Unix user", line("nobody-here", 2005), ":5: "},
    // The next line added would join it.
    {"no newline at the end", line("dave", 2004).substr(0, line("dave", 2004).size() - 1), ":5: "},
};

TEST_F(KovadminEdit, WithoutATerminalABadEditIsRefusedAndTheCopyKept) {
  for (const auto &c : kBadEdits) {
    const std::string added = dir_.file("added");
    write_file(added, c.added);
    editor("cat '" + added + "' >> \"$1\"\n");
    result r = kovadmin({"edit", "--force"});
    EXPECT_EQ(r.status, 1) << c.name << describe(r);
    EXPECT_EQ(r.out, "") << c.name;
    const std::string copy = noted_path();
    EXPECT_TRUE(contains(r.err, "kovadmin: edit: " + copy + c.where)) << c.name << r.err;
    EXPECT_TRUE(contains(r.err, "the edit makes accounts unreadable, duplicated or unchangeable"))
        << r.err;
    EXPECT_TRUE(contains(r.err,
                         "no terminal to ask what to do; nothing is installed: the "
                         "edited copy is kept at " +
                             copy + "\n"))
        << r.err;
    EXPECT_EQ(file(), original_) << c.name;
    // Only the edited copy is kept, private.
    ASSERT_TRUE(file_exists(copy)) << c.name;
    EXPECT_EQ(read_file(copy), original_ + c.added) << c.name;
    EXPECT_EQ(file_mode(copy), 0600u);
    std::string dir = copy.substr(0, copy.rfind('/'));
    EXPECT_EQ(file_mode(dir), 0700u);
    EXPECT_EQ(leftovers().size(), 1u);
    unlink(copy.c_str());
    rmdir(dir.c_str());
  }
}

TEST_F(KovadminEdit, AProblemTheFileHadBeforeDoesNotStopTheEdit) {
  write_file(kovpasswd_, original_ + "an old leftover\n");
  editor("sed -i 's/^bob:2002:/bob:2012:/' \"$1\"\n");
  result r = kovadmin({"edit"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.err, ":5: malformed")) << r.err;
  EXPECT_TRUE(contains(r.err, "(so before the edit too)")) << r.err;
  EXPECT_TRUE(contains(file(), "\nbob:2012:")) << file();
}

// The question on a terminal: the answers typed, and what came of them.
struct question_case {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> answers;
  int status;
  bool installed;
  size_t prompts;  // how often the question was asked
};

TEST_F(KovadminEdit, OnATerminalTheQuestionDecides) {
  // The first run of the editor adds a malformed line; every later run
  // removes it and changes bob's uid instead.
  const std::string runs = dir_.file("runs");
  editor("if [ -e '" + runs + "' ]; then sed -i -e '/^garbage$/d' -e 's/^bob:2002:/bob:2012:/' " +
         "\"$1\"; else echo garbage >> \"$1\"; fi\n: >> '" + runs + "'\n");
  const std::string fixed = line("alice", 2001) + line("bob", 2012).substr(0) +
                            "# a comment the file keeps\n" + line("carol", 2003);
  const std::vector<question_case> cases = {
      {"install anyway", {"edit", "--force"}, {"Q"}, 0, true, 1},
      {"discard", {"edit"}, {"x"}, 1, false, 1},
      {"edit again", {"edit"}, {"e"}, 0, true, 1},
      {"Q without --force is asked again", {"edit"}, {"Q", "x"}, 1, false, 2},
      {"an answer that is none", {"edit", "--force"}, {"y", "Q"}, 0, true, 2},
  };
  const std::string prompt = "What now? ";
  for (const auto &c : cases) {
    write_file(kovpasswd_, original_);
    unlink(runs.c_str());
    std::vector<std::pair<std::string, std::string>> answers;
    for (const auto &a : c.answers) answers.emplace_back(prompt, a);
    // Each answer waits for a prompt of its own.
    kovadmin_test::terminal_result t = run_on_terminal(argv_of(c.args), answers);
    EXPECT_EQ(t.r.status, c.status) << c.name << describe(t.r) << t.screen;
    size_t asked = 0;
    for (size_t at = t.screen.find(prompt); at != std::string::npos;
         at = t.screen.find(prompt, at + 1)) {
      asked++;
    }
    EXPECT_EQ(asked, c.prompts) << c.name << t.screen;
    bool forced = c.args.size() > 1;
    EXPECT_EQ(contains(t.screen, "(Q) install anyway"), forced) << c.name << t.screen;
    if (!c.installed) {
      EXPECT_EQ(file(), original_) << c.name;
      EXPECT_EQ(t.r.out, "discarded the edit; " + kovpasswd_ + " is as it was\n") << c.name;
    } else if (c.answers.back() == "Q") {
      EXPECT_EQ(file(), original_ + "garbage\n") << c.name;
    } else {
      EXPECT_EQ(file(), fixed) << c.name;
    }
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(KovadminEdit, AChangeDuringTheEditRefusesTheInstallAndLosesNothing) {
  // While the editor runs, another kovadmin changes alice's password (which
  // waits for no lock of the edit), then the edit changes bob's line.
  std::vector<std::string> passwd = argv_of({"passwd", "alice", "--password-stdin"});
  std::string cmd;
  for (const auto &w : passwd) cmd += "'" + w + "' ";
  editor("echo secret | " + cmd + "> '" + dir_.file("passwd.out") + "' 2>&1 || exit 9\n" +
         "sed -i 's/^bob:2002:/bob:2012:/' \"$1\"\n");
  result r = kovadmin({"edit"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(read_file(dir_.file("passwd.out")), "changed the password of alice\n");
  // The file has the concurrent change, and not the edit.
  std::vector<std::string> lines = split_lines(file());
  ASSERT_EQ(lines.size(), 4u) << file();
  EXPECT_NE(lines[0] + "\n", line("alice", 2001));
  EXPECT_EQ(lines[1] + "\n", line("bob", 2002));
  const std::string copy = noted_path();
  EXPECT_TRUE(contains(r.err, "kovadmin: edit: " + kovpasswd_ +
                                  " changed while it was being edited; the edit is not "
                                  "installed, so that the change is not lost:\n"
                                  "kovadmin: edit:   line 1: changed (alice)\n"
                                  "kovadmin: edit: the edited copy is kept at " +
                                  copy))
      << r.err;
  // The edit is kept as it was written.
  ASSERT_TRUE(file_exists(copy));
  EXPECT_TRUE(contains(read_file(copy), "\nbob:2012:"));
  EXPECT_EQ(leftovers().size(), 1u);
}

TEST_F(KovadminEdit, LookupsGoOnWhileTheEditorRuns) {
  std::string cmd;
  for (const auto &w : argv_of({"show", "alice"})) cmd += "'" + w + "' ";
  // A lookup from another process, and a lock of byte 0 that the editor
  // itself could not take if the edit held one.
  editor(cmd + "> '" + dir_.file("show.out") + "' 2>&1 || exit 9\n");
  result r = kovadmin({"edit"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(read_file(dir_.file("show.out")), "alice"))
      << read_file(dir_.file("show.out"));
}

TEST_F(KovadminEdit, NoLockIsHeldWhileTheEditorRuns) {
  const std::string marker = dir_.file("editing");
  const std::string go = dir_.file("go");
  editor(": > '" + marker + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.01; done\n");
  started run(argv_of({"edit"}), {});
  for (int i = 0; i < 3000 && !file_exists(marker); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(file_exists(marker)) << "the editor never ran";
  EXPECT_EQ(kovtest::lock_seen_by_other_process(kovpasswd_, 0), F_UNLCK);
  EXPECT_EQ(kovtest::lock_seen_by_other_process(kovpasswd_, 1), F_UNLCK);
  write_file(go, "");
  result r = run.wait();
  EXPECT_EQ(r.status, 0) << describe(r);
}

TEST_F(KovadminEdit, AnEndingSignalWaitsUntilTheInstallIsDone) {
  const std::string marker = dir_.file("edited");
  const std::string go = dir_.file("go");
  editor("sed -i 's/^bob:2002:/bob:2012:/' \"$1\"\n: > '" + marker + "'\nwhile [ ! -e '" + go +
         "' ]; do sleep 0.01; done\n");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    write_file(kovpasswd_, original_);
    unlink(marker.c_str());
    unlink(go.c_str());
    started run(argv_of({"edit"}), {});
    for (int i = 0; i < 3000 && !file_exists(marker); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(file_exists(marker)) << "the editor never ran";
    // A writer holds the file, so the install waits for it: the install has
    // begun once the edit holds the turnstile in front of the lock.
    kovtest::LockHolder writer(kovpasswd_, "w", -1);
    ASSERT_TRUE(writer.wait_ready());
    write_file(go, "");
    bool waiting = false;
    for (int i = 0; i < 400 && !waiting; i++) {
      waiting = kovtest::lock_seen_by_other_process(kovpasswd_, 1) == F_WRLCK;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(waiting) << "the install never waited for the lock";
    kill(run.pid(), sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writer.release();
    result r = run.wait();
    EXPECT_EQ(r.status, 128 + sig) << sig << describe(r);
    EXPECT_TRUE(contains(r.out, "installed the edit of " + kovpasswd_)) << sig << describe(r);
    EXPECT_TRUE(contains(file(), "\nbob:2012:")) << sig << file();
    EXPECT_TRUE(leftovers().empty()) << sig;
  }
}

// A kill cannot be held off: one in the middle of the install leaves the
// file as it was (the replacement is not renamed yet) and the edited copy
// where it was edited, so nothing typed is lost.
TEST_F(KovadminEdit, AKillDuringTheInstallLeavesTheFileAndTheCopy) {
  const std::string marker = dir_.file("edited");
  const std::string go = dir_.file("go");
  editor("sed -i 's/^bob:2002:/bob:2012:/' \"$1\"\n: > '" + marker + "'\nwhile [ ! -e '" + go +
         "' ]; do sleep 0.01; done\n");
  started run(argv_of({"edit"}), {});
  for (int i = 0; i < 3000 && !file_exists(marker); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(file_exists(marker)) << "the editor never ran";
  kovtest::LockHolder writer(kovpasswd_, "w", -1);
  ASSERT_TRUE(writer.wait_ready());
  write_file(go, "");
  bool waiting = false;
  for (int i = 0; i < 400 && !waiting; i++) {
    waiting = kovtest::lock_seen_by_other_process(kovpasswd_, 1) == F_WRLCK;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(waiting) << "the install never waited for the lock";
  kill(run.pid(), SIGKILL);
  result r = run.wait();
  writer.release();
  EXPECT_EQ(r.status, 128 + SIGKILL) << describe(r);
  EXPECT_EQ(file(), original_);
  const std::string copy = noted_path();
  ASSERT_TRUE(file_exists(copy));
  EXPECT_TRUE(contains(read_file(copy), "\nbob:2012:"));
  EXPECT_EQ(file_mode(copy), 0600u);
}

// The editor: $VISUAL, else $EDITOR, else "editor" on the PATH, else vi; a
// value split at blanks, the path never read by a shell.
struct editor_case {
  const char *name;
  const char *visual;  // null: unset
  const char *editor;
  bool editor_on_path;
  std::string used;
};

TEST_F(KovadminEdit, TheEditorIsChosenAsSudoAndGitChooseIt) {
  const std::string bin = dir_.file("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  const std::string used = dir_.file("used");
  for (const char *name : {"visual", "ed-itor", "editor", "vi"}) {
    write_file(bin + "/" + name,
               std::string("#!/bin/sh\necho ") + name + " \"$@\" >> '" + used + "'\n", 0755);
  }
  const std::vector<editor_case> cases = {
      {"VISUAL first", "visual", "ed-itor", true, "visual"},
      {"a blank VISUAL", " \t", "ed-itor", true, "ed-itor"},
      {"EDITOR with arguments", nullptr, "ed-itor  -a\t-b", true, "ed-itor -a -b"},
      {"the system's editor", nullptr, nullptr, true, "editor"},
      {"vi at last", "", "", false, "vi"},
  };
  const char *path = getenv("PATH");
  std::string saved = path != nullptr ? path : "";
  for (const auto &c : cases) {
    unlink((bin + "/editor").c_str());
    if (c.editor_on_path) {
      write_file(bin + "/editor", "#!/bin/sh\necho editor \"$@\" >> '" + used + "'\n", 0755);
    }
    c.visual != nullptr ? setenv("VISUAL", c.visual, 1) : unsetenv("VISUAL");
    c.editor != nullptr ? setenv("EDITOR", c.editor, 1) : unsetenv("EDITOR");
    unlink(used.c_str());
    setenv("PATH", bin.c_str(), 1);
    result r = kovadmin({"edit"});
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.status, 0) << c.name << describe(r);
    std::string got = file_exists(used) ? read_file(used) : "";
    EXPECT_EQ(got.substr(0, got.find(" /")), c.used) << c.name << ": " << got;
    EXPECT_EQ(split_lines(got).size(), 1u) << c.name;
  }
  unsetenv("VISUAL");
}

TEST_F(KovadminEdit, NoShellReadsThePathOfTheCopy) {
  // A $TMPDIR whose name a shell would run.
  const std::string odd = dir_.file("t m;p$(touch INJECTED)`touch INJECTED2`");
  ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
  setenv("TMPDIR", odd.c_str(), 1);
  editor("sed -i 's/^bob:2002:/bob:2012:/' \"$1\"\n");
  result r = kovadmin({"edit"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(file(), "\nbob:2012:"));
  EXPECT_FALSE(file_exists("INJECTED"));
  EXPECT_FALSE(file_exists("INJECTED2"));
  EXPECT_FALSE(file_exists(dir_.file("INJECTED")));
}

TEST_F(KovadminEdit, ATmpdirThatOthersCanWriteIsRefused) {
  // Others could rename the private directory away and put theirs there.
  const std::string open_dir = dir_.file("open");
  const std::string below = open_dir + "/below";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(below.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  editor("sed -i 's/^bob:2002:/bob:2012:/' \"$1\"\n");
  for (const std::string &tmp : {open_dir, below}) {
    setenv("TMPDIR", tmp.c_str(), 1);
    result r = kovadmin({"edit"});
    EXPECT_EQ(r.status, 7) << tmp << describe(r);
    EXPECT_TRUE(contains(r.err, "kovadmin: edit: the directory " + open_dir +
                                    " is not safe for a copy of the password file"))
        << r.err;
    EXPECT_EQ(file(), original_);
    EXPECT_FALSE(file_exists(dir_.file("path"))) << "the editor ran";
  }
  // Sticky, as /tmp is: others cannot rename what is not theirs.
  ASSERT_EQ(chmod(open_dir.c_str(), 01777), 0);
  setenv("TMPDIR", below.c_str(), 1);
  result r = kovadmin({"edit"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(file(), "\nbob:2012:"));
}

TEST_F(KovadminEdit, AFailedEditorInstallsNothingAndKeepsTheCopy) {
  editor("sed -i 's/^bob:2002:/bob:2012:/' \"$1\"\nexit 3\n");
  result r = kovadmin({"edit"});
  EXPECT_EQ(r.status, 1) << describe(r);
  const std::string copy = noted_path();
  EXPECT_TRUE(contains(r.err,
                       "ended with status 3; nothing is installed: the edited copy is "
                       "kept at " +
                           copy))
      << r.err;
  EXPECT_EQ(file(), original_);
  EXPECT_TRUE(contains(read_file(copy), "\nbob:2012:"));
}

// An editor that writes the copy once more after it returned (as some do a
// moment later): the install writes the bytes that were checked, never the
// later ones, which are kept and told. The later write comes while the
// install waits for a writer's lock, after the check: in place (the copy's
// inode) and by a new file in its place.
TEST_F(KovadminEdit, ALateSaveIsNeitherCheckedNorInstalled) {
  const std::string edited = line("alice", 2001) + line("bob", 2012) +
                             "# a comment the file keeps\n" + line("carol", 2003);
  const std::string late = edited + "garbage the check never saw\n";
  const std::string want = dir_.file("want");
  const std::string marker = dir_.file("edited");
  const std::string go = dir_.file("go");
  write_file(want, edited);
  editor("cat '" + want + "' > \"$1\"\n: > '" + marker + "'\nwhile [ ! -e '" + go +
         "' ]; do sleep 0.01; done\n");
  for (bool in_place : {true, false}) {
    write_file(kovpasswd_, original_);
    unlink(marker.c_str());
    unlink(go.c_str());
    started run(argv_of({"edit"}), {});
    ASSERT_TRUE(eventually([&] { return file_exists(marker); })) << "the editor never ran";
    kovtest::LockHolder writer(kovpasswd_, "w", -1);
    ASSERT_TRUE(writer.wait_ready());
    write_file(go, "");
    ASSERT_TRUE(eventually([&] {
      return kovtest::lock_seen_by_other_process(kovpasswd_, 1) == F_WRLCK;
    })) << "the install never waited for the lock";
    const std::string copy = noted_path();
    if (in_place) {
      write_file(copy, late);
    } else {
      write_file(copy + ".new", late);
      ASSERT_EQ(rename((copy + ".new").c_str(), copy.c_str()), 0);
    }
    writer.release();
    result r = run.wait();
    outputs_ += r.out + r.err;
    EXPECT_EQ(r.status, 0) << in_place << describe(r);
    EXPECT_EQ(file(), edited) << in_place;
    EXPECT_TRUE(contains(r.err, "kovadmin: edit: " + copy +
                                    " was written again after the editor returned; that is "
                                    "not installed, and is kept at " +
                                    copy + "\n"))
        << in_place << r.err;
    ASSERT_TRUE(file_exists(copy)) << in_place;
    EXPECT_EQ(read_file(copy), late) << in_place;
    unlink(copy.c_str());
    rmdir(copy.substr(0, copy.rfind('/')).c_str());
  }
}

// An editor that leaves no regular file at the copy's path: nothing is
// installed, nothing waits for a writer that never comes, and the message
// names a file that is there, the copy the edit started from.
struct not_a_file_case {
  const char *name;
  const char *script;  // run on "$1"
  std::string why;     // after the copy's path
};

TEST_F(KovadminEdit, NoRegularFileAtTheCopysPathInstallsNothing) {
  const std::vector<not_a_file_case> cases = {
      {"a FIFO", "rm \"$1\" && mkfifo \"$1\"\n", " is not a regular file"},
      {"a directory", "rm \"$1\" && mkdir \"$1\"\n", " is not a regular file"},
      {"a symbolic link", "rm \"$1\" && ln -s /etc/hostname \"$1\"\n",
       ": Too many levels of symbolic links"},
      {"removed", "rm \"$1\"\n", ": No such file or directory"},
  };
  for (const auto &c : cases) {
    editor(c.script);
    result r = kovadmin({"edit"});
    const std::string copy = noted_path();
    const std::string dir = copy.substr(0, copy.rfind('/'));
    EXPECT_EQ(r.status, 1) << c.name << describe(r);
    EXPECT_TRUE(contains(r.err, c.why +
                                    "; nothing is installed: the copy the edit started from "
                                    "is kept at " +
                                    dir + "/.original\n"))
        << c.name << r.err;
    EXPECT_EQ(file(), original_) << c.name;
    ASSERT_TRUE(file_exists(dir + "/.original")) << c.name;
    EXPECT_EQ(read_file(dir + "/.original"), original_) << c.name;
    EXPECT_EQ(file_mode(dir + "/.original"), 0600u) << c.name;
    unlink((dir + "/.original").c_str());
    unlink(copy.c_str());
    rmdir(copy.c_str());
    EXPECT_EQ(rmdir(dir.c_str()), 0) << c.name << ": more was left in " << dir;
  }
}

// Without the Unix users no line's Unix user is known, and an added line
// for a name that has none would pass: the check fails with the database's
// error, and nothing is installed.
TEST_F(KovadminEdit, AUnixUserDatabaseThatCannotBeReadFailsTheCheck) {
  const std::vector<std::pair<std::string, std::string>> databases = {
      {dir_.file("nonexistent"), strerror(ENOENT)},
      {dir_.path(), strerror(EISDIR)},
  };
  const std::string added = line("nobody-here", 2005);
  for (const auto &[db, error] : databases) {
    editor_writing(original_ + added);
    result r = kovadmin({"-o", "unix passwd file=" + db, "edit", "--force"});
    const std::string copy = noted_path();
    EXPECT_EQ(r.status, 7) << db << describe(r);
    EXPECT_TRUE(contains(r.err, "kovadmin: edit: cannot read the Unix user database " + db + ": " +
                                    error +
                                    ": the edit cannot be checked; nothing is installed: "
                                    "the edited copy is kept at " +
                                    copy + "\n"))
        << db << r.err;
    EXPECT_EQ(r.out, "") << db;
    EXPECT_EQ(file(), original_) << db;
    ASSERT_TRUE(file_exists(copy)) << db;
    EXPECT_EQ(read_file(copy), original_ + added);
    unlink(copy.c_str());
    rmdir(copy.substr(0, copy.rfind('/')).c_str());
  }
}

// From the editor's return on, an ending signal waits for the install: here
// it comes while the check waits for a lock on the copy the edit started
// from (a reader of the file cannot be sped up, but a lock holder can make
// the check wait), and the edit is installed and told before the program
// ends by the signal.
TEST_F(KovadminEdit, AnEndingSignalDuringTheCheckWaitsForTheInstall) {
  const std::string marker = dir_.file("edited");
  const std::string go = dir_.file("go");
  editor("sed -i 's/^bob:2002:/bob:2012:/' \"$1\"\n: > '" + marker + "'\nwhile [ ! -e '" + go +
         "' ]; do sleep 0.01; done\n");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    write_file(kovpasswd_, original_);
    unlink(marker.c_str());
    unlink(go.c_str());
    started run(argv_of({"edit"}), {});
    ASSERT_TRUE(eventually([&] { return file_exists(marker); })) << "the editor never ran";
    const std::string copy = noted_path();
    const std::string original = copy.substr(0, copy.rfind('/')) + "/.original";
    kovtest::LockHolder writer(original, "w", -1);
    ASSERT_TRUE(writer.wait_ready());
    write_file(go, "");
    ASSERT_TRUE(eventually([&] { return has_open(run.pid(), original); }))
        << "the check never read the copy the edit started from";
    kill(run.pid(), sig);
    writer.release();
    result r = run.wait();
    outputs_ += r.out + r.err;
    EXPECT_EQ(r.status, 128 + sig) << sig << describe(r);
    EXPECT_TRUE(contains(r.out, "installed the edit of " + kovpasswd_)) << sig << describe(r);
    EXPECT_TRUE(contains(r.err,
                         "a signal came after the editor returned; it ends kovadmin now that "
                         "the install is done"))
        << sig << r.err;
    EXPECT_TRUE(contains(file(), "\nbob:2012:")) << sig << file();
    EXPECT_TRUE(leftovers().empty()) << sig;
  }
}

// A SIGTERM or SIGHUP while the editor runs reaches the editor too, and ends
// the edit once the editor has ended: nothing is installed, and the message
// names the copy, which is kept with what was written to it.
TEST_F(KovadminEdit, AnEndingSignalWhileTheEditorRunsSaysWhereTheCopyIsKept) {
  const std::string marker = dir_.file("edited");
  // The editor waits for ever, but for the end of kovadmin, its parent (a
  // new parent takes it over then).
  editor("sed -i 's/^bob:2002:/bob:2012:/' \"$1\"\n: > '" + marker +
         "'\nwhile [ \"$(cut -d' ' -f4 /proc/$$/stat)\" = \"$PPID\" ]; do sleep 0.01; done\n");
  for (int sig : {SIGTERM, SIGHUP}) {
    write_file(kovpasswd_, original_);
    unlink(marker.c_str());
    started run(argv_of({"edit"}), {});
    ASSERT_TRUE(eventually([&] { return file_exists(marker); })) << "the editor never ran";
    kill(run.pid(), sig);
    result r = run.wait();
    outputs_ += r.out + r.err;
    const std::string copy = noted_path();
    EXPECT_EQ(r.status, 128 + sig) << sig << describe(r);
    EXPECT_TRUE(contains(r.err, "kovadmin: edit: ended by signal " + std::to_string(sig) + " (" +
                                    strsignal(sig) +
                                    ") while the editor ran; nothing is installed: the edited "
                                    "copy is kept at " +
                                    copy + "\n"))
        << sig << r.err;
    EXPECT_EQ(file(), original_) << sig;
    ASSERT_TRUE(file_exists(copy)) << sig;
    EXPECT_TRUE(contains(read_file(copy), "\nbob:2012:")) << sig;
    EXPECT_EQ(leftovers().size(), 1u) << sig;
    unlink(copy.c_str());
    rmdir(copy.substr(0, copy.rfind('/')).c_str());
  }
}

// A ^C typed at the question after a check ends the edit in its own words,
// as a signal while the editor runs does.
TEST_F(KovadminEdit, AnInterruptAtTheQuestionSaysWhereTheCopyIsKept) {
  editor("echo garbage >> \"$1\"\n");
  kovadmin_test::terminal_result t = run_on_terminal(argv_of({"edit"}), {{"What now? ", "\x03"}});
  outputs_ += t.r.out + t.r.err + t.screen;
  const std::string copy = noted_path();
  EXPECT_EQ(t.r.status, 128 + SIGINT) << describe(t.r) << t.screen;
  EXPECT_TRUE(contains(t.r.err, "kovadmin: edit: ended by signal " + std::to_string(SIGINT) + " (" +
                                    strsignal(SIGINT) +
                                    ") at the question; nothing is installed: the edited copy "
                                    "is kept at " +
                                    copy + "\n"))
      << t.r.err;
  EXPECT_EQ(file(), original_);
  ASSERT_TRUE(file_exists(copy));
  EXPECT_EQ(read_file(copy), original_ + "garbage\n");
  EXPECT_EQ(leftovers().size(), 1u);
}

}  // namespace
