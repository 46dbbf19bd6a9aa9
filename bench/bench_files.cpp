// Generator of the benchmark data sets (see bench_files.h).
#include "bench_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kovbench {
namespace {

// Turns an account index into a name, a uid and pseudo-random record fields, and writes them as
// two parallel text files with one line per account in each. make_dataset checks the size, notes
// the names and uids that callers will look up, then runs write_account over the indexes in order.
// Those lookup keys and the written lines agree because both come from account_name and
// account_uid, which depend only on the index and the constants here. The usual order is
// make_dataset, then let_files_settle, with copy_file supplying a working copy for runs that
// change the file.
constexpr const char *kFirstNames[] = {
    "aaron",   "adam",     "adrian",  "agnes",   "alan",   "albert",  "alex",    "alice",
    "amanda",  "amelia",   "amy",     "andrea",  "andrew", "angela",  "anita",   "anna",
    "anne",    "anthony",  "arthur",  "barbara", "ben",    "bernard", "beth",    "betty",
    "bianca",  "bob",      "brenda",  "brian",   "bruce",  "carl",    "carla",   "carmen",
    "carol",   "caroline", "charles", "chloe",   "chris",  "claire",  "clara",   "colin",
    "craig",   "daniel",   "david",   "deborah", "dennis", "diana",   "donald",  "dorothy",
    "edward",  "elena",    "elias",   "elisa",   "emily",  "emma",    "eric",    "erik",
    "eva",     "felix",    "fiona",   "frank",   "gary",   "george",  "grace",   "greta",
    "hannah",  "harold",   "helen",   "henry",   "hugo",   "ian",     "irene",   "isabel",
    "jack",    "jacob",    "james",   "jane",    "jason",  "jean",    "jeff",    "jennifer",
    "jessica", "joan",     "john",    "jonas",   "joseph", "julia",   "karen",   "kate",
    "kevin",   "laura",    "leon",    "linda",   "lisa",   "lucas",   "lucy",    "luis",
    "maria",   "mark",     "martha",  "martin",  "mary",   "max",     "michael", "nancy",
    "nina",    "oliver",   "olivia",  "oscar",   "paul",   "peter",   "rachel",  "robert",
    "rosa",    "ruth",     "sam",     "sandra",  "sara",   "simon",   "sophie",  "steven",
    "susan",   "thomas",   "tina",    "tom",     "victor", "walter",  "william", "zoe",
};
constexpr const char *kLastNames[] = {
    "adams",   "allen",     "bailey",   "baker",    "becker",   "bell",     "bennett",  "berger",
    "brooks",  "brown",     "campbell", "carter",   "clark",    "collins",  "cook",     "cooper",
    "cox",     "davies",    "davis",    "diaz",     "edwards",  "evans",    "fischer",  "fisher",
    "ford",    "foster",    "garcia",   "gomez",    "gray",     "green",    "hall",     "harris",
    "hart",    "hoffmann",  "hughes",   "hunt",     "jackson",  "james",    "jensen",   "johnson",
    "jones",   "keller",    "kelly",    "king",     "klein",    "koch",     "kowalski", "kruger",
    "lang",    "larsen",    "lee",      "lewis",    "lopez",    "martin",   "martinez", "meyer",
    "miller",  "mitchell",  "moore",    "morgan",   "morris",   "murphy",   "nelson",   "nielsen",
    "nowak",   "olsen",     "parker",   "perez",    "peters",   "phillips", "price",    "reed",
    "richter", "rivera",    "roberts",  "robinson", "rogers",   "ross",     "russell",  "sanchez",
    "schmidt", "schneider", "schulz",   "scott",    "shaw",     "silva",    "smith",    "stewart",
    "stone",   "sullivan",  "taylor",   "thomas",   "thompson", "turner",   "walker",   "wagner",
    "ward",    "watson",    "weber",    "white",    "wilson",   "wolf",     "wood",     "wright",
    "young",   "zimmer",    "novak",    "horvat",   "kovacs",   "nagy",     "popescu",  "ionescu",
    "rossi",   "russo",     "ferrari",  "esposito", "bianchi",  "romano",   "costa",    "moreau",
    "laurent", "lefebvre",  "dubois",   "bernard",  "petit",    "durand",   "leroy",    "fontaine",
};
// Taken from the table itself, so adding or removing a name changes the count and trips the
// assertion below.
constexpr unsigned kFirst = sizeof kFirstNames / sizeof kFirstNames[0];
constexpr unsigned kLast = sizeof kLastNames / sizeof kLastNames[0];
constexpr unsigned kDigits = 100;
constexpr unsigned long kCombinations = static_cast<unsigned long>(kFirst) * kLast * kDigits;
static_assert(kFirst == 128 && kLast == 128, "the permutation below assumes 2^14 name pairs");
// Multiplier of the permutation: odd and not a multiple of 5, so coprime to
// 2^16 * 25 = kCombinations, which makes i -> i * A + B a bijection.
constexpr unsigned long kMultiplier = 1000003;
// Only shifts the starting point; the mapping stays one-to-one with any offset. Without it account
// 0 would get j = 0, which is aaron.adams0.
constexpr unsigned long kOffset = 271828;

constexpr uint32_t kFirstUid = 10000;

// Scrambles an index into 64 well-mixed bits, relying on unsigned wrap-around. Each step is
// reversible, so different inputs give different outputs, and neighbouring accounts get unrelated
// fields that are still the same on every run.
uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Fills out with 32 upper-case hex digits and a terminator, hence the size of 33. Each 64-bit half
// is written lowest nibble first: a value ending in 1F starts with "F1".
void hex16(char out[33], uint64_t seed) {
  static constexpr char digits[] = "0123456789ABCDEF";
  uint64_t a = splitmix64(seed), b = splitmix64(seed ^ 0x5555);
  for (int k = 0; k < 16; k++) {
    out[k] = digits[(a >> (4 * k)) & 15];
    out[16 + k] = digits[(b >> (4 * k)) & 15];
  }
  out[32] = '\0';
}

// The arithmetic holds only for a first letter in a-z, as in the tables: 'j' becomes 'J'.
std::string capitalised(const char *word) {
  std::string s(word);
  if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Closes the stream on every early return of make_dataset. The result of fclose is dropped here,
// so write errors have to be detected before the stream goes out of scope.
struct FileCloser {
  void operator()(FILE *f) const {
    if (f) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads errno, so call it straight after the failing call. It returns false so that callers can
// report and return in one statement.
bool fail(std::string *error, const std::string &what, const std::string &path) {
  *error = what + " " + path + ": " + strerror(errno);
  return false;
}

// The kovpasswd line and the passwd(5) line of account i.
void write_account(FILE *kov, FILE *pw, unsigned i) {
  // The same formula as in account_name, repeated because the full-name field needs the two words
  // separately. Change both together, or the full name stops matching the login name.
  unsigned long j = (i * kMultiplier + kOffset) % kCombinations;
  const char *first = kFirstNames[j % kFirst];
  const char *last = kLastNames[(j / kFirst) % kLast];
  std::string name = account_name(i);
  uint32_t uid = account_uid(i);
  uint64_t r = splitmix64(i);

  // Most accounts carry no LAN Manager hash any more; one in four does.
  char lm[33], nt[33];
  // Seeds 2i and 2i + 1 never coincide between accounts or between the two hashes: account 4 uses
  // 8 here and 9 for nt.
  if (i % 4 == 0) {
    hex16(lm, 2 * static_cast<uint64_t>(i));
  } else {
    // Filler of the same width as a real hash, so both kinds of account have equally long fields.
    memset(lm, 'X', 32);
    lm[32] = '\0';
  }
  hex16(nt, 2 * static_cast<uint64_t>(i) + 1);
  // Flags as the host's encoder writes them: normal accounts, some with a
  // password that does not expire, a few disabled.
  const char *flags = "[U          ]";
  // The two tests cannot both hold, since r % 50 == 1 implies r % 10 == 1. About a tenth of the
  // accounts match the first and a fiftieth the second.
  if (r % 10 == 0) flags = "[UX         ]";
  if (r % 50 == 1) flags = "[DU         ]";
  // Stays within 0x5F000000 to 0x66FFFFFF, so it prints as exactly eight hex digits.
  unsigned lct = 0x5F000000u + static_cast<unsigned>((r >> 16) % 0x08000000u);

  // Results of fprintf are not looked at here; a failed write sets the stream's error flag, which
  // make_dataset tests after the loop.
  fprintf(kov, "%s:%u:%s:%s:%s:LCT-%08X:\n", name.c_str(), uid, lm, nt, flags, lct);
  fprintf(pw, "%s:x:%u:100:%s %s:/home/%s:/bin/bash\n", name.c_str(), uid,
          capitalised(first).c_str(), capitalised(last).c_str(), name.c_str());
}

}  // namespace

std::string account_name(unsigned i) {
  // Splits j into mixed-radix digits: first name, last name, then a number from 0 to 99. For i =
  // 0, j is 271828, giving 84 (joseph), 75 (robinson) and 16, so joseph.robinson16. Beyond
  // kCombinations indexes the names repeat.
  unsigned long j = (i * kMultiplier + kOffset) % kCombinations;
  std::string name = kFirstNames[j % kFirst];
  name += '.';
  name += kLastNames[(j / kFirst) % kLast];
  name += std::to_string(j / (kFirst * kLast));
  return name;
}

uint32_t account_uid(unsigned i) { return kFirstUid + i; }

// Fills *out only after both files are written, so a failed call leaves it unchanged.
bool make_dataset(const std::string &dir, unsigned n, Dataset *out, std::string *error) {
  // Zero would make n - 1 wrap below, and more than 1,638,400 accounts would repeat names.
  if (n == 0 || n > kCombinations) {
    *error = "data set size out of range";
    return false;
  }
  Dataset d;
  d.n = n;
  d.kovpasswd_path = dir + "/kovpasswd." + std::to_string(n);
  d.passwd_path = dir + "/passwd." + std::to_string(n);
  d.first_name = account_name(0);
  d.middle_name = account_name(n / 2);
  d.last_name = account_name(n - 1);
  d.missing_name = "nosuch.person99";  // no generated name has this last name
  d.first_uid = account_uid(0);
  // Uids in the files end at 10000 + n - 1, so this lies far above them: 5011000 for n = 1000.
  d.missing_uid = account_uid(n) + 5000000;

  File kov(fopen(d.kovpasswd_path.c_str(), "w"));
  if (!kov) return fail(error, "cannot create", d.kovpasswd_path);
  File pw(fopen(d.passwd_path.c_str(), "w"));
  if (!pw) return fail(error, "cannot create", d.passwd_path);
  for (unsigned i = 0; i < n; i++) write_account(kov.get(), pw.get(), i);
  // Flushing forces buffered lines out now, so a full disk is noticed here instead of in the
  // unchecked fclose. ferror catches failures from earlier in the loop.
  if (fflush(kov.get()) != 0 || ferror(kov.get()))
    return fail(error, "cannot write", d.kovpasswd_path);
  if (fflush(pw.get()) != 0 || ferror(pw.get())) return fail(error, "cannot write", d.passwd_path);
  if (fchmod(fileno(kov.get()), 0600) != 0) return fail(error, "cannot chmod", d.kovpasswd_path);
  *out = d;
  return true;
}

void let_files_settle() {
  // The host does not trust an index of a file that changed just before it
  // was read (its clock may run a tick behind) and reads it again on the next
  // lookup; files that have been still for a while are read once.
  usleep(200 * 1000);
}

bool copy_file(const std::string &from, const std::string &to, std::string *error) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(error, "cannot open", from);
  int outfd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (outfd < 0) {
    close(in);
    return fail(error, "cannot create", to);
  }
  bool ok = true;
  char buf[1 << 16];
  for (;;) {
    ssize_t got = read(in, buf, sizeof buf);
    // A read of zero bytes is the end of the file, the only way out of the loop that leaves ok
    // true.
    if (got == 0) break;
    if (got < 0) {
      ok = fail(error, "cannot read", from);
      break;
    }
    if (write(outfd, buf, static_cast<size_t>(got)) != got) {
      ok = fail(error, "cannot write", to);
      break;
    }
  }
  close(in);
  // The close comes first in the condition so that it runs even after an earlier failure; testing
  // ok then keeps the first error message.
  if (close(outfd) != 0 && ok) ok = fail(error, "cannot close", to);
  return ok;
}

}  // namespace kovbench
