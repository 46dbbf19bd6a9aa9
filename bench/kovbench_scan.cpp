// The in-process part of bench/peers.sh: writes a benchmark data set, or runs
// one kind of scan over an existing file a given number of times.
//
// The scans are what callgrind counts: the instructions of one scan are the
// difference between a run with R scans and a run with R + k scans, divided
// by k, so loading the module, constructing the backend and the C library's
// start-up cancel out.
//
// Usage:
//   kovbench_scan --make=N --kov_dir=DIR
//       writes kovpasswd.N and passwd.N (bench_files.h) into DIR (made when
//       missing) and prints the data set as one JSON object;
//   kovbench_scan --scan=KIND --file=PATH --reps=R --name=NAME [--kov_module=PATH]
//       KIND module:    the backend's lookup of NAME in the kovpasswd file
//                       PATH (the data set's missing name reads every line);
//            memchr:    the floor, 64 KiB reads and memchr from line to line
//                       (floor_scan.h), looking for NAME;
//            fgets:     a plain fgets loop over PATH with a 1024-byte stream
//                       buffer and 256-byte lines;
//            fgetpwent: the C library's passwd(5) scan of PATH for NAME.
//       Exits with 1 when a scan finds NAME or cannot open PATH: the scans
//       are meant to read every line. (The backend's lookup reports a found
//       line as found only when the host knows its Unix user; no Unix users
//       are set up here, so only a missing name gives a clean count.)
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "bench_files.h"
#include "floor_scan.h"
#include "kovhost.h"

namespace {

struct Options {
  unsigned make = 0;
  std::string dir;
  std::string scan;
  std::string file;
  std::string name;
  std::string module = KOV_MODULE_PATH;
  unsigned reps = 1;
};

bool parse_count(const std::string &text, unsigned *out) {
  char *end = nullptr;
  unsigned long v = strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v > 100000000) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

bool parse_options(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    std::string key = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    bool ok = eq != std::string::npos;
    if (key == "--make") {
      ok = ok && parse_count(value, &o->make) && o->make > 0;
    } else if (key == "--reps") {
      ok = ok && parse_count(value, &o->reps);
    } else if (key == "--kov_dir") {
      o->dir = value;
    } else if (key == "--scan") {
      o->scan = value;
    } else if (key == "--file") {
      o->file = value;
    } else if (key == "--name") {
      o->name = value;
    } else if (key == "--kov_module") {
      o->module = value;
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "kovbench_scan: bad argument %s\n", arg.c_str());
      return false;
    }
  }
  return true;
}

// A JSON string literal of text (the directory may hold any bytes; those
// that are not UTF-8 come out as they are).
std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int make(const Options &o) {
  kovbench::Dataset ds;
  std::string error;
  std::error_code ec;
  if (!o.dir.empty()) std::filesystem::create_directories(o.dir, ec);
  if (o.dir.empty() || !kovbench::make_dataset(o.dir, o.make, &ds, &error)) {
    fprintf(stderr, "kovbench_scan: %s\n",
            o.dir.empty() ? "--make needs --kov_dir" : error.c_str());
    return 1;
  }
  printf("{\"n\": %u, \"first_uid\": %u, \"missing_uid\": %u", ds.n, ds.first_uid, ds.missing_uid);
  const std::pair<const char *, const std::string *> texts[] = {
      {"kovpasswd", &ds.kovpasswd_path}, {"passwd", &ds.passwd_path},
      {"first_name", &ds.first_name},    {"middle_name", &ds.middle_name},
      {"last_name", &ds.last_name},      {"missing_name", &ds.missing_name},
  };
  for (const auto &[key, text] : texts) printf(", \"%s\": %s", key, json_string(*text).c_str());
  printf("}\n");
  return 0;
}

// True when the lookup found the name.
bool scan_module(pdb_methods *m, const std::string &name) {
  samu *acct = samu_new(nullptr);
  NTSTATUS st = pdb_call_getsampwnam(m, acct, name.c_str());
  nestmem_free(acct);
  return st == STATUS_SUCCESS;
}

// The same stream and line buffers as the backend's reader; returns false
// (as "not found") after reading every line.
bool scan_fgets(const std::string &path) {
  FILE *fp = fopen(path.c_str(), "rb");
  if (!fp) return true;
  char streambuf[1024];
  setvbuf(fp, streambuf, _IOFBF, sizeof streambuf);
  char line[256];
  volatile unsigned lines = 0;
  while (fgets(line, sizeof line, fp)) lines = lines + 1;
  fclose(fp);
  return false;
}

// The floor of a lookup: 64 KiB reads and memchr (floor_scan.h, shared with
// kovfloor).
bool scan_memchr(const std::string &path, const std::string &name) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  static floor_scan s;
  floor_scan_init(&s, fd);
  const char *line;
  size_t len;
  off_t off;
  int r = floor_scan_find(&s, name.c_str(), name.size(), &line, &len, &off);
  close(fd);
  return r != 0;
}

bool scan_fgetpwent(const std::string &path, const std::string &name) {
  FILE *fp = fopen(path.c_str(), "r");
  if (!fp) return true;
  bool found = false;
  while (struct passwd *pw = fgetpwent(fp)) {
    if (strcmp(pw->pw_name, name.c_str()) == 0) {
      found = true;
      break;
    }
  }
  fclose(fp);
  return found;
}

int scan(const Options &o) {
  pdb_methods *m = nullptr;
  if (o.scan == "module") {
    const char *why = nullptr;
    if (pdb_load_module(o.module.c_str(), &why) != STATUS_SUCCESS ||
        pdb_construct("kovpasswd", o.file.c_str(), &m) != STATUS_SUCCESS) {
      fprintf(stderr, "kovbench_scan: cannot load the backend %s: %s\n", o.module.c_str(),
              why ? why : "construction failed");
      return 1;
    }
  } else if (o.scan != "fgets" && o.scan != "fgetpwent" && o.scan != "memchr") {
    fprintf(stderr, "kovbench_scan: unknown scan %s\n", o.scan.c_str());
    return 2;
  }
  bool found = false;
  for (unsigned i = 0; i < o.reps && !found; i++) {
    if (m)
      found = scan_module(m, o.name);
    else if (o.scan == "fgets")
      found = scan_fgets(o.file);
    else if (o.scan == "memchr")
      found = scan_memchr(o.file, o.name);
    else
      found = scan_fgetpwent(o.file, o.name);
  }
  if (m) pdb_destroy(m);
  if (found)
    fprintf(stderr, "kovbench_scan: %s: found %s or could not read %s\n", o.scan.c_str(),
            o.name.c_str(), o.file.c_str());
  return found ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) return 2;
  if (o.make > 0) return make(o);
  if (o.scan.empty() || o.file.empty() || (o.name.empty() && o.scan != "fgets")) {
    fprintf(stderr,
            "usage: kovbench_scan --make=N --kov_dir=DIR\n"
            "       kovbench_scan --scan=module|memchr|fgets|fgetpwent --file=PATH --reps=R "
            "--name=NAME [--kov_module=PATH]\n");
    return 2;
  }
  return scan(o);
}
