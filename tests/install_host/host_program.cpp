// A host program built against an installed libkovhost only: it includes
// <kovhost/kovhost.h>, loads the installed module and looks one account up.
//
//   host_program MODULE PASSWORD_FILE UNIX_PASSWD_FILE NAME
//
// Prints "NAME rid RID" and exits 0 when the account is found.
#include <kovhost/kovhost.h>

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: host_program MODULE PASSWORD_FILE UNIX_PASSWD_FILE NAME\n");
    return 2;
  }
  std::string error;
  if (!settings_set("unix passwd file", argv[3], &error)) {
    fprintf(stderr, "host_program: %s\n", error.c_str());
    return 1;
  }
  const char *load_error = nullptr;
  if (pdb_load_module(argv[1], &load_error) != STATUS_SUCCESS) {
    fprintf(stderr, "host_program: %s\n", load_error != nullptr ? load_error : "cannot load");
    return 1;
  }
  struct pdb_methods *methods = nullptr;
  NTSTATUS status = pdb_construct("kovpasswd", argv[2], &methods);
  if (status != STATUS_SUCCESS) {
    fprintf(stderr, "host_program: construct: %s\n", nt_errstr(status));
    return 1;
  }
  struct samu *user = samu_new(nullptr);
  status = pdb_call_getsampwnam(methods, user, argv[4]);
  int rc = 0;
  if (status == STATUS_SUCCESS) {
    printf("%s rid %u\n", pdb_get_username(user), pdb_get_user_rid(user));
  } else {
    fprintf(stderr, "host_program: getsampwnam: %s\n", nt_errstr(status));
    rc = 1;
  }
  nestmem_free(user);
  pdb_destroy(methods);
  return rc;
}
