// The algorithmic uid <-> user RID mapping.
#include "rid_map.h"

// Converts uids to user RIDs and back in unsigned 32-bit arithmetic: uid 5 becomes 1010, and (1010
// - 1000) / 2 gives 5 again.
uint32_t algorithmic_pdb_uid_to_user_rid(uint32_t uid) { return ALGORITHMIC_RID_BASE + 2 * uid; }

uint32_t algorithmic_pdb_user_rid_to_uid(uint32_t rid) { return (rid - ALGORITHMIC_RID_BASE) / 2; }

bool algorithmic_pdb_rid_is_user(uint32_t rid) {
  return rid >= ALGORITHMIC_RID_BASE && (rid - ALGORITHMIC_RID_BASE) % 2 == 0;
}

bool algorithmic_pdb_uid_has_user_rid(uint32_t uid) { return uid <= kAlgorithmicMaxUid; }
