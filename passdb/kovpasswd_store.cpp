// startkovfilepwent and endkovfilepwent: the lookups' way to a StoreSession.
// The session (kovpasswd_store_session.cpp) opens, locks, checks and retries.
#include "kovpasswd_store.h"

#include "kovpasswd_store_session.h"

FILE *startkovfilepwent(const char *pfile, enum pwf_access_type type, int *lock_depth) {
  StoreSession session(lock_depth);
  if (!session.open(pfile, type)) {
    return nullptr;
  }
  return session.release();
}

void endkovfilepwent(FILE *fp, int *lock_depth) {
  StoreSession session(lock_depth);
  session.adopt(fp);
  session.close();
}
