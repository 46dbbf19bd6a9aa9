// Operating-system services: signals, stat, running commands, cache flushes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

typedef void (*kov_sighandler_t)(int);

// Install `handler` for `signum` with sigaction and without SA_RESTART, so a
// blocking call interrupted by the signal fails with EINTR. Returns the
// handler installed before (SIG_ERR on failure).
kov_sighandler_t CatchSignal(int signum, kov_sighandler_t handler);

struct stat_ex {
  dev_t st_ex_dev;
  ino_t st_ex_ino;
  mode_t st_ex_mode;
  nlink_t st_ex_nlink;
  uid_t st_ex_uid;
  gid_t st_ex_gid;
  off_t st_ex_size;
  struct timespec st_ex_mtime;
};

// stat/fstat into the host's record. `fake_dir_create_times` is accepted for
// the interface and has no effect. 0 on success, -1 with errno set.
int sys_stat(const char *path, struct stat_ex *st, bool fake_dir_create_times);
int sys_fstat(int fd, struct stat_ex *st, bool fake_dir_create_times);

// The kind of the file system that `fd` (or `path`) lies on when it is one
// that stores no data: a kernel interface (proc, sysfs, debugfs, cgroup,
// securityfs, tracefs, configfs, pstore, bpf, efivarfs and the like), whose
// "regular files" are switches and windows into the kernel. Writing a
// password file or a log there acts on the system (the host name, the
// kernel's settings) instead of storing anything. Null for a file system that
// stores data, and when statfs fails (the open or write that follows then
// tells the error).
const char *kov_fs_without_data(int fd);
const char *kov_path_fs_without_data(const char *path);

// Run `cmd` through "/bin/sh -c" and wait for it. With `outfd` non-null, the
// command's standard output goes to a pipe that the host drains while the
// command runs (so a large output cannot block it); a descriptor holding all
// of it, positioned at its start, is returned there (-1 on failure). `env`
// null: the host's environment. Returns the exit status (0 success); a command
// killed by a signal gives 128 + the signal; one that could not be started
// gives -1 with errno set. The command runs in a session of its own, without
// controlling terminal: a terminal's signals (SIGINT, SIGQUIT, SIGTSTP,
// SIGHUP) reach the host, never the command. It starts with no signal blocked
// and SIGPIPE, SIGCHLD and SIGALRM at their default action.
int kovrun(const char *cmd, int *outfd, char *const *env);

// Ask a running name-service cache to drop its user cache (when there is one),
// and drop the host's own Unix user index. Harmless when there is no cache.
void kov_nscd_flush_user_cache(void);
