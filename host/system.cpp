// Operating-system services.
#include "system.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_size_signal.h"
#include "owners.h"
#include "unix_users.h"

extern char **environ;

kov_sighandler_t CatchSignal(int signum, kov_sighandler_t handler) {
  struct sigaction act;
  struct sigaction old;
  memset(&act, 0, sizeof act);
  memset(&old, 0, sizeof old);
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  sigaddset(&act.sa_mask, signum);
  act.sa_flags = 0;  // no SA_RESTART: an interrupted call fails with EINTR
  if (sigaction(signum, &act, &old) != 0) {
    return SIG_ERR;
  }
  return old.sa_handler;
}

namespace {

void fill_stat_ex(const struct stat &st, struct stat_ex *out) {
  memset(out, 0, sizeof *out);
  out->st_ex_dev = st.st_dev;
  out->st_ex_ino = st.st_ino;
  out->st_ex_mode = st.st_mode;
  out->st_ex_nlink = st.st_nlink;
  out->st_ex_uid = st.st_uid;
  out->st_ex_gid = st.st_gid;
  out->st_ex_size = st.st_size;
  out->st_ex_mtime = st.st_mtim;
}

void close_keep_errno(int fd) {
  ErrnoKeeper keep;
  close(fd);
}

// Read `fd` to its end into a fresh anonymous file; the copy's descriptor,
// positioned at its start, or -1.
int drain_to_memfd(int fd) {
  FileSizeSignalBlock no_sigxfsz;  // the copy counts against the file-size limit too
  int mem = memfd_create("kovrun-output", MFD_CLOEXEC);
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    if (mem >= 0) {
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = write(mem, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) {
          continue;
        }
        if (w <= 0) {
          close(mem);
          mem = -1;
          break;
        }
        off += w;
      }
    }
  }
  if (mem >= 0) {
    lseek(mem, 0, SEEK_SET);
  }
  return mem;
}

}  // namespace

int sys_stat(const char *path, struct stat_ex *st, bool fake_dir_create_times) {
  (void)fake_dir_create_times;
  struct stat s;
  if (path == nullptr || st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (stat(path, &s) != 0) {
    return -1;
  }
  fill_stat_ex(s, st);
  return 0;
}

int sys_fstat(int fd, struct stat_ex *st, bool fake_dir_create_times) {
  (void)fake_dir_create_times;
  struct stat s;
  if (st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (fstat(fd, &s) != 0) {
    return -1;
  }
  fill_stat_ex(s, st);
  return 0;
}

namespace {

// Kernel interfaces that look like file systems; the names as mount(8) has
// them.
struct NoDataFs {
  unsigned long magic;
  const char *kind;
};
constexpr NoDataFs kNoDataFs[] = {
    {PROC_SUPER_MAGIC, "proc"},       {SYSFS_MAGIC, "sysfs"},
    {DEBUGFS_MAGIC, "debugfs"},       {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"}, {SECURITYFS_MAGIC, "securityfs"},
    {TRACEFS_MAGIC, "tracefs"},       {0x62656570UL, "configfs"},
    {PSTOREFS_MAGIC, "pstore"},       {BPF_FS_MAGIC, "bpf"},
    {EFIVARFS_MAGIC, "efivarfs"},     {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},         {BINFMTFS_MAGIC, "binfmt_misc"},
    {0x65735543UL, "fusectl"},        {NSFS_MAGIC, "nsfs"},
    {DEVPTS_SUPER_MAGIC, "devpts"},
};

const char *no_data_kind(const struct statfs &fs) {
  for (const NoDataFs &k : kNoDataFs) {
    if (static_cast<unsigned long>(fs.f_type) == k.magic) {
      return k.kind;
    }
  }
  return nullptr;
}

}  // namespace

const char *kov_fs_without_data(int fd) {
  ErrnoKeeper keep;
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 ? no_data_kind(fs) : nullptr;
}

const char *kov_path_fs_without_data(const char *path) {
  ErrnoKeeper keep;
  struct statfs fs;
  return path != nullptr && statfs(path, &fs) == 0 ? no_data_kind(fs) : nullptr;
}

namespace {

// The child of kovrun: a session of its own, so that no terminal's signals
// (the Ctrl-C meant for the host, a hang-up) reach it: a command that the
// host started is part of the host's work and runs to its end, whatever
// happens to the terminal meanwhile. Then default signal handling, no
// blocked signals, standard output to `out` (when not -1), and the shell. A
// failure goes to `errfd` as its errno.
[[noreturn]] void run_child(const char *cmd, char *const *env, int out, int errfd) {
  setsid();
  signal(SIGPIPE, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  signal(SIGALRM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (out >= 0 && dup2(out, STDOUT_FILENO) < 0) {
    int err = errno;
    (void)!write(errfd, &err, sizeof err);
    _exit(127);
  }
  char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(cmd),
                        nullptr};
  execve("/bin/sh", argv, env != nullptr ? env : environ);
  int err = errno;
  (void)!write(errfd, &err, sizeof err);
  _exit(127);
}

// The child's exit as kovrun gives it: its exit status, 128 + the signal
// that ended it, or -1.
int exit_status_of(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

// The parent's side once the child runs: whether its exec failed (read from
// `errfd`), its output drained from `outpipe` (when not -1) into a memory
// file for `*outfd`, and its end.
int wait_for_child(pid_t pid, int errfd, int outpipe, int *outfd) {
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(errfd, &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close(errfd);
  int out = -1;
  if (outpipe >= 0) {
    // Drain while the command runs, so that a large output cannot block it.
    out = drain_to_memfd(outpipe);
    close(outpipe);
  }
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    if (out >= 0) {
      close_keep_errno(out);
    }
    return -1;
  }
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    if (out >= 0) {
      close(out);
    }
    errno = child_errno != 0 ? child_errno : ENOEXEC;
    return -1;
  }
  if (outfd != nullptr) {
    *outfd = out;
  }
  return exit_status_of(status);
}

}  // namespace

int kovrun(const char *cmd, int *outfd, char *const *env) {
  if (outfd != nullptr) {
    *outfd = -1;
  }
  if (cmd == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The child reports a failed exec through this close-on-exec pipe; a
  // successful exec closes it and the parent reads end of file.
  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) {
    return -1;
  }
  int outpipe[2] = {-1, -1};
  if (outfd != nullptr && pipe2(outpipe, O_CLOEXEC) != 0) {
    close_keep_errno(errpipe[0]);
    close_keep_errno(errpipe[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    ErrnoKeeper keep;
    close(errpipe[0]);
    close(errpipe[1]);
    if (outpipe[0] >= 0) {
      close(outpipe[0]);
      close(outpipe[1]);
    }
    return -1;
  }
  if (pid == 0) {
    run_child(cmd, env, outpipe[1], errpipe[1]);
  }
  close(errpipe[1]);
  if (outpipe[1] >= 0) {
    close(outpipe[1]);
  }
  return wait_for_child(pid, errpipe[0], outpipe[0], outfd);
}

namespace {

// The nscd binary, or null when none is installed.
const char *nscd_binary() {
  static const char *const kPlaces[] = {"/usr/sbin/nscd", "/sbin/nscd", "/usr/bin/nscd",
                                        "/bin/nscd"};
  for (const char *p : kPlaces) {
    if (access(p, X_OK) == 0) {
      return p;
    }
  }
  return nullptr;
}

}  // namespace

void kov_nscd_flush_user_cache(void) {
  // Only a running cache has its socket; without one there is nothing to flush.
  const char *nscd = nscd_binary();
  struct stat st;
  if (nscd != nullptr && stat("/var/run/nscd/socket", &st) == 0 && S_ISSOCK(st.st_mode)) {
    char cmd[64];
    snprintf(cmd, sizeof cmd, "%s -i passwd >/dev/null 2>&1", nscd);
    ErrnoKeeper keep;
    kovrun(cmd, nullptr, nullptr);
  }
  unix_users_flush_cache();
}
