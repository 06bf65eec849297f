// Run-wide state of pullbox and the operations of the run driver.
#ifndef PULLBOX_RUN_H
#define PULLBOX_RUN_H

#include <sys/types.h>

#include <csignal>

#include "host.h"

// Output levels.
enum : int { V_SILENT = 0, V_NORMAL = 1, V_VERBOSE = 2 };

inline constexpr std::size_t LOCKFILE_PATH_MAX = 1023;  // a 1024-character buffer

extern const char* login_name;
extern const char* home_dir;
extern const char* rcfile_path;
extern int verbosity;
extern int version_mode;
extern int quit_mode;
extern int poll_interval;
extern const char* logfile_path;
extern int hosts_named;
extern const char* lockfile_path;
// Written from signal handlers' point of view only by the run loop.
extern volatile int last_status;

// A first "defaults" entry, once it is taken out of the hostlist: it stays
// allocated, as every record does.  (Visible outside this module, so that
// the store is kept and the record stays reachable.)
extern HostRecord* defaults_record;

// Set once this run has created the lock file; only then does
// terminate_run remove it.
extern volatile sig_atomic_t lockfile_held;

// Start-up steps, each returning ST_OK or the exit status after its
// message, so that they can be tested one by one.
int find_user();                             // login_name, home_dir, builtin_defaults
void choose_rcfile(const char* argv0);       // rcfile_path in home_dir
int select_hosts(int count, char** names);   // hosts_named, active
int apply_defaults_entry();                  // a first "defaults" entry
int complete_host(HostRecord& record);       // merge, check, expand the MDA
// The expanded MDA program is an executable regular file (checked before a
// run's first query, not under -V).
int check_mda_program(const HostRecord& record);
// Writes the lock file's path; false when it does not fit.
bool build_lockfile_path(char* buf, std::size_t size);

// The process ID a lock file holds: its whole content is one positive
// decimal number, white space around it allowed.  0 for anything else, so
// that no caller ever signals a process group.
pid_t read_lock_pid(int fd);

// The lock test: true when no lock file stands at path, or when the one
// there was stale (its process is gone) and has been removed with a note.
bool lock_is_free(const char* path);

// Its two steps.  hold_stale_lock opens the file at path and write-locks it
// (waiting a moment while another start holds it); a regular file of this
// user whose process is gone is `held` and stays locked; anything else,
// also a file that stays locked, is busy, and a file that went before it
// was opened has vanished.
// remove_held_lock removes the held file when path still leads to it
// (removed, with the note), else it has vanished; either way it lets go.
enum class LockState { busy, held, removed, vanished };
struct HeldLock {
  int fd = -1;
  pid_t pid = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};
LockState hold_stale_lock(const char* path, HeldLock& held);
LockState remove_held_lock(const char* path, HeldLock& held);

// Selected for this run: active, and named or not skipped.
bool is_selected(const HostRecord& record);

// Runs one host's query with the record's protocol (IMAP, POP3, POP2 in turn
// for P_AUTO) and returns its status.
int query_host(HostRecord& record);

// Common end of a run: message for a signal, lock file removed, exit with
// last_status.  Safe to call from a signal handler.
[[noreturn]] void terminate_run(int sig);

// Opens "/dev/null" on each of descriptors 0 to 2 that is closed.
void open_standard_descriptors();

// The whole program: start-up and run loop.  Returns only through exit.
int pullbox_main(int argc, char** argv);

#endif
