// kovadmin's three descriptions agree: what --help lists (commands, options,
// exit statuses) is in the manual page and in README's kovadmin section.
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
// first day's commands, and where the glossary and the removal are.
TEST(ReadmeTest, TheFirstScreenSaysWhatWhereHowAndTheFirstDay) {
  const auto lines = split_lines(readme());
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
