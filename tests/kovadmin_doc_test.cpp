// kovadmin's three descriptions agree: what --help lists (commands, options,
// exit statuses) is in the manual page and in README's kovadmin section.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

// The lines of `text` between the line starting with `from` and the next
// empty line.
std::vector<std::string> block(const std::string &text, const std::string &from) {
  std::vector<std::string> lines;
  bool in = false;
  for (const auto &l : split_lines(text)) {
    if (!in) {
      in = l.rfind(from, 0) == 0;
      continue;
    }
    if (l.empty()) {
      break;
    }
    lines.push_back(l);
  }
  return lines;
}

// The first word of a line, after its indentation.
std::string first_word(const std::string &line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) {
    return "";
  }
  size_t end = line.find_first_of(" ,", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// README's section "## kovadmin", up to the next section of that level.
std::string readme_section() {
  const std::string readme = read_file(std::string(KOV_SOURCE_DIR) + "/README.md");
  size_t start = readme.find("\n## kovadmin\n");
  if (start == std::string::npos) {
    return "";
  }
  size_t end = readme.find("\n## ", start + 1);
  return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class KovadminDocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    result r = run_program({KOVADMIN_PATH, "--help"}, nullptr);
    ASSERT_EQ(r.status, 0) << describe(r);
    help_ = r.out;
    man_ = read_file(std::string(KOV_SOURCE_DIR) + "/man/kovadmin.8");
    readme_ = readme_section();
    ASSERT_FALSE(readme_.empty()) << "README has a section \"## kovadmin\"";
  }
  std::string help_, man_, readme_;
};

TEST_F(KovadminDocTest, EveryCommandIsInTheManualAndInReadme) {
  const auto commands = block(help_, "Commands (");
  ASSERT_GE(commands.size(), 8u) << help_;
  for (const auto &line : commands) {
    const std::string c = first_word(line);
    EXPECT_TRUE(contains(man_, "\n.It Cm " + c)) << c << " in man/kovadmin.8";
    EXPECT_TRUE(contains(readme_, "`" + c) || contains(readme_, "  " + c + " "))
        << c << " in README";
    // Every option of the command, too.
    result h = run_program({KOVADMIN_PATH, c, "--help"}, nullptr);
    for (const auto &opt : split_lines(h.out)) {
      if (opt.rfind("  --", 0) == 0) {
        const std::string name = first_word(opt).substr(2);
        EXPECT_TRUE(contains(man_, "Fl \\-" + name)) << c << " --" << name << " in the manual";
      }
    }
  }
}

TEST_F(KovadminDocTest, EveryOptionIsInTheManual) {
  const auto options = block(help_, "Options (");
  ASSERT_GE(options.size(), 8u) << help_;
  for (const auto &line : options) {
    size_t dashes = line.find("--");
    if (dashes == std::string::npos || line.find_first_not_of(' ') + 4 < dashes) {
      continue;  // a continuation line
    }
    const std::string name = first_word(line.substr(dashes)).substr(2);
    EXPECT_TRUE(contains(man_, "Fl \\-" + name)) << "--" << name << " in the manual";
  }
}

// Options that exclude each other (a usage error together) are shown as
// alternatives in every description, never as two options that go together.
TEST_F(KovadminDocTest, OptionsThatExcludeEachOtherAreShownAsAlternatives) {
  struct exclusive {
    std::string command, first, second;
    bool takes_name;
  };
  const std::vector<exclusive> cases = {
      {"add", "password-stdin", "no-password", true},
      {"set", "enable", "disable", true},
      {"list", "json", "names", false},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {KOVADMIN_PATH, c.command, "--" + c.first, "--" + c.second};
    if (c.takes_name) {
      argv.insert(argv.begin() + 2, "alice");
    }
    result r = run_program(argv, nullptr);
    EXPECT_EQ(r.status, 2) << c.command << describe(r);
    EXPECT_TRUE(contains(r.err, "--" + c.first + " and --" + c.second + " exclude each other"))
        << r.err;
    const std::string alternatives = "[--" + c.first + " | --" + c.second + "]";
    result h = run_program({KOVADMIN_PATH, c.command, "--help"}, nullptr);
    EXPECT_TRUE(contains(h.out.substr(0, h.out.find('\n')), alternatives)) << h.out;
    EXPECT_TRUE(contains(help_, alternatives)) << c.command << " in --help";
    EXPECT_TRUE(contains(readme_, alternatives)) << c.command << " in README";
    EXPECT_TRUE(contains(man_, "Fl \\-" + c.first + " | Fl \\-" + c.second))
        << c.command << " in the manual";
  }
}

TEST_F(KovadminDocTest, EveryExitStatusIsInTheManualAndInReadme) {
  const auto statuses = block(help_, "Exit status:");
  ASSERT_GE(statuses.size(), 8u) << help_;
  int numbers = 0;
  for (const auto &line : statuses) {
    const std::string n = first_word(line);
    if (n.empty() || n[0] < '0' || n[0] > '9') {
      continue;  // a continuation line
    }
    numbers++;
    if (n == "128+N") {
      EXPECT_TRUE(contains(man_, "\n.It 128 + Ar N\n")) << man_;
      EXPECT_TRUE(contains(readme_, "| 128+N |")) << readme_;
      continue;
    }
    EXPECT_TRUE(contains(man_, "\n.It " + n + "\n")) << n << " in the manual";
    EXPECT_TRUE(contains(readme_, "\n| " + n + " |")) << n << " in README";
  }
  EXPECT_EQ(numbers, 10);
}

}  // namespace

namespace {

using namespace kovadmin_test;

const std::string &readme() {
  static const std::string text = read_file(std::string(KOV_SOURCE_DIR) + "/README.md");
  return text;
}

// README's lines outside its code blocks, with inline code taken out (a link
// cannot be made there).
std::vector<std::string> prose_lines() {
  std::vector<std::string> lines;
  bool in_code = false;
  for (const auto &l : split_lines(readme())) {
    if (l.rfind("```", 0) == 0) {
      in_code = !in_code;
      continue;
    }
    if (in_code) continue;
    std::string prose;
    bool in_span = false;
    for (char c : l) {
      if (c == '`') {
        in_span = !in_span;
      } else {
        prose += in_span ? ' ' : c;
      }
    }
    lines.push_back(prose);
  }
  return lines;
}

bool is_word_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The first screen: what it is, for which server, how to install it, the
// first day's commands, and where the glossary and the removal are. An HTML
// comment at the top (how the examples are checked) is not shown, so the
// screen starts after it.
TEST(ReadmeTest, TheFirstScreenSaysWhatWhereHowAndTheFirstDay) {
  auto lines = split_lines(readme());
  if (!lines.empty() && lines[0].rfind("<!--", 0) == 0) {
    size_t end = 0;
    while (end < lines.size() && lines[end].find("-->") == std::string::npos) end++;
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(end + 1, lines.size())));
  }
  ASSERT_GT(lines.size(), 40u);
  std::string screen;
  for (size_t i = 0; i < 40; i++) screen += lines[i] + "\n";
  for (const std::string part :
       {"host server", "apt-get install", "cmake --install", "kovadmin init", "kovadmin add",
        "kovadmin list", "kovadmin show", "kovadmin passwd", "(#glossary)", "(#uninstall)"}) {
    EXPECT_TRUE(contains(screen, part)) << part << " in the first 40 lines";
  }
}

// The first use of each of these words in prose is a link to the glossary.
TEST(ReadmeTest, TheGlossaryIsLinkedFromTheFirstUseOfItsWords) {
  ASSERT_TRUE(contains(readme(), "\n## Glossary\n"));
  for (const std::string word : {"SID", "RID", "LM", "NT"}) {
    bool found = false;
    for (const auto &l : prose_lines()) {
      for (size_t at = l.find(word); at != std::string::npos; at = l.find(word, at + 1)) {
        bool whole = (at == 0 || !is_word_char(l[at - 1])) &&
                     (at + word.size() == l.size() || !is_word_char(l[at + word.size()]));
        if (!whole) continue;
        found = true;
        // Inside "[...](#glossary)": a '[' before it on the line with no ']'
        // between, and "](#glossary" after it.
        size_t open = l.rfind('[', at);
        size_t close = l.find("](", at);
        EXPECT_TRUE(open != std::string::npos && l.find(']', open) >= at &&
                    close != std::string::npos && l.compare(close, 11, "](#glossary") == 0)
            << word << " first used without a link to the glossary: " << l;
        break;
      }
      if (found) break;
    }
    EXPECT_TRUE(found) << word;
  }
}

TEST(ReadmeTest, UninstallCoversBothRoutes) {
  const std::string &r = readme();
  size_t start = r.find("\n### Uninstall\n");
  ASSERT_NE(start, std::string::npos);
  const std::string section = r.substr(start, r.find("\n## ", start + 1) - start);
  for (const std::string part :
       {"apt-get purge kovpasswd", "/var/lib/kovpasswd", "install_manifest.txt"}) {
    EXPECT_TRUE(contains(section, part)) << part;
  }
}

// The paragraph on the demo is read before anything else is built: short
// sentences.
TEST(ReadmeTest, TheDemoParagraphIsInShortSentences) {
  const std::string &r = readme();
  size_t start = r.find("`scripts/demo.sh` installs");
  ASSERT_NE(start, std::string::npos);
  const std::string paragraph = r.substr(start, r.find("\n\n", start) - start);
  std::string sentence;
  size_t words = 0;
  for (size_t i = 0; i < paragraph.size(); i++) {
    char c = paragraph[i];
    sentence += c;
    if (c == ' ' || c == '\n') words++;
    bool ends = c == '.' &&
                (i + 1 == paragraph.size() || paragraph[i + 1] == ' ' || paragraph[i + 1] == '\n');
    if (ends) {
      EXPECT_LE(words + 1, 22u) << sentence;
      sentence.clear();
      words = 0;
    }
  }
}

}  // namespace

namespace {

using namespace kovadmin_test;

// The messages that man/kovadmin.8 and README quote, each with a run of the
// program that prints it. `manual` is the quote as the page's source has it
// (placeholders as Ar; empty: the page does not quote it), `printed` a
// pattern of a whole line the run prints on standard output or error: PATH
// stands for the password file, and in it and in README's quotes "(...)" and
// "..." stand for any text, TEXT for any text, PATH, FILE, DIR and NAME for a
// word. A row whose quote the page no longer has fails, and so does every
// message that README quotes in prose (a code span starting "kovadmin: ")
// that no run here prints: the documents and the program say the same.
// README's examples are sessions, which packaging_readme_session runs (see
// README's first lines), and the manual's examples are run by
// packaging_man_examples.
enum class Setting { kPlain, kLockHeld, kDirSyncFails, kAsNobody, kMalformedLine };

struct QuotedMessage {
  const char *what;
  Setting setting;
  std::vector<std::vector<std::string>>
      before;  // commands run first ("-" + NAME: drop the Unix user)
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string printed;
  std::string manual;
};

const std::vector<QuotedMessage> &quoted_messages() {
  using S = Setting;
  static const std::vector<QuotedMessage> table = {
      {"init",
       S::kPlain,
       {},
       {"init"},
       "",
       0,
       "created the password file PATH",
       ".Dq created the password file Ar path ."},
      {"add",
       S::kPlain,
       {{"init"}},
       {"add", "alice", "--password-stdin"},
       "Wonderland1\n",
       0,
       "added alice (rid 5002)",
       ".Pq Dq added alice (rid 5002) ,"},
      {"no file",
       S::kPlain,
       {},
       {"list"},
       "",
       1,
       "kovadmin: list: no password file at PATH (kovadmin init creates one)",
       ".Dq no password file at Ar path No (kovadmin init creates one) ;"},
      {"taken",
       S::kPlain,
       {{"init"}, {"add", "alice", "--no-password"}},
       {"add", "alice", "--no-password"},
       "",
       5,
       "kovadmin: add: alice already exists (STATUS_USER_EXISTS 0xC0000063)",
       ".Dq alice already exists (STATUS_USER_EXISTS 0xC0000063) ."},
      {"no such account",
       S::kPlain,
       {{"init"}},
       {"show", "alice"},
       "",
       4,
       "kovadmin: show: no such account: alice",
       ".Dq no such account: alice ,"},
      {"no such account zed",
       S::kPlain,
       {{"init"}},
       {"show", "zed"},
       "",
       4,
       "kovadmin: show: no such account: zed",
       ""},
      {"verify",
       S::kPlain,
       {{"init"}, {"add", "alice", "--password-stdin"}},
       {"verify", "alice", "--password-stdin"},
       "Wonderland1\n",
       0,
       "password for alice is correct",
       ".Dq password for Ar name No is correct ."},
      {"set twice",
       S::kPlain,
       {{"init"}, {"add", "bob", "--password-stdin"}, {"set", "bob", "--disable"}},
       {"set", "bob", "--disable"},
       "",
       0,
       "flags of bob: [DU         ]",
       "flags of bob: [DU         ]"},
      {"check",
       S::kPlain,
       {{"init"}, {"add", "alice", "--no-password"}, {"add", "bob", "--no-password"}},
       {"check"},
       "",
       0,
       "PATH: 2 lines, 2 accounts, no problems",
       ".Dq Ar path : Ar N No lines , Ar M No accounts , no problems"},
      {"edit",
       S::kPlain,
       {{"init"}, {"add", "alice", "--no-password"}},
       {"edit"},
       "",
       0,
       "installed the edit of PATH: 0 lines added, 0 removed, 1 changed",
       ".Dq installed the edit of Ar path : Ar A No lines added , Ar R No removed , Ar C No "
       "changed ."},
      {"delete without Unix user",
       S::kPlain,
       {{"init"}, {"add", "bob", "--no-password"}, {"-bob"}},
       {"delete", "bob"},
       "",
       0,
       "kovadmin: delete: the Unix user bob is missing; its account is deleted by name",
       ".Dq delete: the Unix user Ar name No is missing; its account is deleted by name ."},
      {"import",
       S::kPlain,
       {{"init"}, {"add", "alice", "--no-password"}},
       {"import", "--update"},
       "alice:Looking-glass2\ncarol:Marvel3\n",
       0,
       "line 2: carol: added (rid 5006)",
       "line 2: carol: added (rid 5006)"},
      {"import's change",
       S::kPlain,
       {{"init"}, {"add", "alice", "--no-password"}},
       {"import", "--update"},
       "alice:Looking-glass2\n",
       0,
       "line 1: alice: password changed",
       ".Dq password changed ,"},
      {"busy",
       S::kLockHeld,
       {{"init"}, {"add", "alice", "--no-password"}},
       {"set", "alice", "--disable"},
       "",
       6,
       "kovadmin: set: PATH is busy: another process held its lock for 5 s; try again later (...)",
       ".Dq Ar path No is busy: another process held its lock for 5 s; try again later ,"},
      {"a malformed line passed over",
       S::kMalformedLine,
       {{"init"}, {"add", "alice", "--no-password"}},
       {"show", "alice"},
       "",
       0,
       "kovadmin: show: warning: the backend passed over 1 malformed line of PATH, which it "
       "reads no account from; kovadmin check names it",
       ""},
      {"not durable",
       S::kDirSyncFails,
       {{"init"}, {"add", "bob", "--no-password"}},
       {"delete", "bob"},
       "",
       7,
       "kovadmin: delete: the change is made and visible in PATH, but its directory could not "
       "be synced (Input/output error): the change may not survive a power cut (...)",
       ""},
      {"cannot write",
       S::kAsNobody,
       {{"init"}, {"add", "alice", "--no-password"}},
       {"set", "alice", "--disable"},
       "",
       7,
       "kovadmin: set: cannot write PATH: Permission denied",
       ""},
      {"cannot read",
       S::kAsNobody,
       {{"init"}, {"add", "alice", "--no-password"}},
       {"show", "alice"},
       "",
       7,
       "kovadmin: show: cannot read PATH: Permission denied",
       ".Dq cannot read Ar path : Permission denied"},
  };
  return table;
}

// A quoted message as a pattern: its text literally, but for the
// placeholders above. (A small matcher of its own: GCC 12 warns falsely
// inside <regex> in the sanitized build.)
struct Piece {
  enum Kind { kText, kAny, kSome, kWord } kind;  // kAny: any text, kSome: one byte or more
  std::string text;
};

std::vector<Piece> pattern_of(const std::string &quote) {
  struct Placeholder {
    const char *text;
    std::vector<Piece> pieces;
  };
  static const Placeholder kPlaceholders[] = {
      {"(...)", {{Piece::kText, "("}, {Piece::kAny, ""}, {Piece::kText, ")"}}},
      {"...", {{Piece::kAny, ""}}},
      {"TEXT", {{Piece::kSome, ""}}},
      {"PATH", {{Piece::kWord, ""}}},
      {"FILE", {{Piece::kWord, ""}}},
      {"DIR", {{Piece::kWord, ""}}},
      {"NAME", {{Piece::kWord, ""}}},
  };
  std::vector<Piece> pieces;
  for (size_t i = 0; i < quote.size();) {
    const Placeholder *found = nullptr;
    for (const auto &p : kPlaceholders) {
      if (quote.compare(i, strlen(p.text), p.text) == 0) {
        found = &p;
        break;
      }
    }
    if (found != nullptr) {
      pieces.insert(pieces.end(), found->pieces.begin(), found->pieces.end());
      i += strlen(found->text);
      continue;
    }
    if (pieces.empty() || pieces.back().kind != Piece::kText) pieces.push_back({Piece::kText, ""});
    pieces.back().text += quote[i++];
  }
  return pieces;
}

bool matches(const std::vector<Piece> &p, size_t k, const std::string &line, size_t at) {
  if (k == p.size()) return at == line.size();
  const Piece &piece = p[k];
  if (piece.kind == Piece::kText) {
    return line.compare(at, piece.text.size(), piece.text) == 0 &&
           matches(p, k + 1, line, at + piece.text.size());
  }
  size_t least = piece.kind == Piece::kAny ? 0 : 1;
  for (size_t end = at + least; end <= line.size(); end++) {
    if (piece.kind == Piece::kWord && end > at && line[end - 1] == ' ') break;
    if (matches(p, k + 1, line, end)) return true;
  }
  return false;
}

bool matches(const std::vector<Piece> &p, const std::string &line) {
  return matches(p, 0, line, 0);
}

// README's prose quotes of kovadmin's messages: code spans starting
// "kovadmin: ", outside code blocks, a line break inside one read as a blank.
std::vector<std::string> readme_quoted_messages() {
  std::string prose;
  bool in_code = false;
  for (const auto &l : split_lines(read_file(std::string(KOV_SOURCE_DIR) + "/README.md"))) {
    if (l.rfind("```", 0) == 0) {
      in_code = !in_code;
      continue;
    }
    if (!in_code) prose += l.substr(std::min(l.find_first_not_of(' '), l.size())) + " ";
  }
  std::vector<std::string> quotes;
  for (size_t at = prose.find("`kovadmin: "); at != std::string::npos;
       at = prose.find("`kovadmin: ", at + 1)) {
    size_t end = prose.find('`', at + 1);
    if (end == std::string::npos) break;
    quotes.push_back(prose.substr(at + 1, end - at - 1));
    at = end;
  }
  return quotes;
}

class QuotedMessageTest : public KovadminTest {
 protected:
  // Runs the row; its output, or why it could not be run here.
  result run_row(const QuotedMessage &m, std::string *why_not) {
    std::vector<std::string> argv = argv_of(m.args);
    run_options o;
    if (m.args[0] == "edit") {
      // The editor: sed adds X (password does not expire) to the flags.
      argv.insert(argv.begin(), {"/usr/bin/env", "EDITOR=sed -i s/U\\x20/UX/"});
    }
    if (m.setting == Setting::kDirSyncFails) {
      char *real = realpath(dir_.path().c_str(), nullptr);
      argv.insert(
          argv.begin(),
          {"/usr/bin/env", "LD_PRELOAD=" + kovtest::preloadable(KOV_HELPER(changes_fault_shim)),
           "ASAN_OPTIONS=verify_asan_link_order=0",
           "CHANGES_FAULT_DIR=" + std::string(real != nullptr ? real : ""),
           "CHANGES_FAULT_FSYNC=dir"});
      free(real);
    }
    if (m.setting == Setting::kAsNobody) {
      if (geteuid() != 0) {
        *why_not = "not root: cannot run as another user";
        return {};
      }
      *why_not = as_nobody(o);
      if (!why_not->empty()) return {};
      chmod(dir_.path().c_str(), 0755);
      chmod(conf_.c_str(), 0644);
      return kovadmin(m.args, nullptr, o);
    }
    if (m.setting == Setting::kMalformedLine) {
      // A line without ':' before the account, which every scan passes over.
      const std::string accounts = read_file(kovpasswd_);
      write_file(kovpasswd_, "a line without a colon\n" + accounts, 0600);
    }
    std::unique_ptr<started> holder;
    if (m.setting == Setting::kLockHeld) {
      holder = std::make_unique<started>(
          std::vector<std::string>{KOV_HELPER(lock_holder), kovpasswd_, "w", "-1"},
          run_options{.hold_input = true});
      if (!holder->wait_for_output("ready\n")) {
        *why_not = "the lock holder did not start";
        return {};
      }
    }
    o.input = m.input.empty() ? nullptr : &m.input;
    result r = run_program(argv, o.input, o);
    if (holder) holder->wait();
    return r;
  }

  std::string man_ = read_file(std::string(KOV_SOURCE_DIR) + "/man/kovadmin.8");
};

TEST_F(QuotedMessageTest, EveryQuotedMessageIsOneTheProgramPrints) {
  const std::string unix_users = read_file(passwd_);
  std::vector<std::string> printed_lines, not_run;
  for (const auto &m : quoted_messages()) {
    SCOPED_TRACE(m.what);
    ::unlink(kovpasswd_.c_str());
    write_file(passwd_, unix_users, 0644);
    for (const auto &step : m.before) {
      if (step.size() == 1 && step[0][0] == '-') {
        std::string kept;
        for (const auto &l : split_lines(unix_users)) {
          if (l.rfind(step[0].substr(1) + ":", 0) != 0) kept += l + "\n";
        }
        write_file(passwd_, kept, 0644);
        continue;
      }
      const std::string input = "Wonderland1\n";
      result r = kovadmin(step, &input);
      ASSERT_EQ(r.status, 0) << describe(r);
    }
    if (!m.manual.empty()) {
      EXPECT_TRUE(contains(man_, m.manual)) << "man/kovadmin.8 does not quote: " << m.manual;
    }
    std::string why_not;
    result r = run_row(m, &why_not);
    if (!why_not.empty()) {
      std::cout << m.what << ": not run here (" << why_not << ")\n";
      not_run.push_back(m.printed);
      continue;
    }
    EXPECT_EQ(r.status, m.status) << describe(r);
    std::string printed = m.printed;
    if (size_t at = printed.find("PATH"); at != std::string::npos) {
      printed.replace(at, 4, kovpasswd_);
    }
    const auto want = pattern_of(printed);
    bool found = false;
    for (const auto &l : split_lines(r.out + r.err)) {
      printed_lines.push_back(l);
      found = found || matches(want, l);
    }
    EXPECT_TRUE(found) << "the program does not print: " << printed << "\n" << describe(r);
  }
  const auto quotes = readme_quoted_messages();
  EXPECT_FALSE(quotes.empty()) << "README quotes no message of kovadmin";
  for (const auto &q : quotes) {
    const auto want = pattern_of(q);
    bool found = std::find(not_run.begin(), not_run.end(), q) != not_run.end();
    for (const auto &l : printed_lines) {
      found = found || matches(want, l);
    }
    EXPECT_TRUE(found) << "README quotes a message that no run here prints: " << q;
  }
}

// A second --disable is no error, and the help and the manual say so.
TEST_F(QuotedMessageTest, SetSaysThatFlagsAlreadyAsAskedAreNoError) {
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  ASSERT_EQ(kovadmin({"add", "bob", "--no-password"}).status, 0);
  for (int i = 0; i < 2; i++) {
    result r = kovadmin({"set", "bob", "--disable"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "flags of bob: [DNU        ]\n");
  }
  result help = run_program({KOVADMIN_PATH, "set", "--help"}, nullptr);
  EXPECT_TRUE(contains(help.out, "already as asked are no error")) << help.out;
  EXPECT_FALSE(contains(help.out, "fails when")) << help.out;
  EXPECT_TRUE(contains(man_, "already as asked, a second")) << "man/kovadmin.8";
  EXPECT_FALSE(contains(man_, "when the flags did not\nchange")) << "man/kovadmin.8";
}

}  // namespace
