// The algorithmic mapping between Unix uids and user RIDs.
//
//   rid = 1000 + 2 * uid
//
// User RIDs are the even offsets from 1000; the odd ones are left to groups.
// RIDs below 1000 (the well-known accounts such as 500 and 501) are not user
// RIDs of the mapping.
//
// RIDs are 32 bits, so only the uids up to kAlgorithmicMaxUid have a RID of
// their own: above it 1000 + 2 * uid wraps and would hand out the RID of a
// much smaller uid (2147484648 would get the RID of 1000). Whoever turns a
// uid into a RID for an account checks algorithmic_pdb_uid_has_user_rid()
// first; algorithmic_pdb_uid_to_user_rid() itself keeps the 32-bit
// arithmetic for callers that have done so.
#pragma once

#include <cstdint>

#define DOMAIN_USER_RID_ADMIN 500
#define DOMAIN_USER_RID_GUEST 501
#define ALGORITHMIC_RID_BASE 1000

// The largest uid whose RID does not wrap: (2^32 - 1 - 1000) / 2.
constexpr uint32_t kAlgorithmicMaxUid = (UINT32_MAX - ALGORITHMIC_RID_BASE) / 2;

uint32_t algorithmic_pdb_uid_to_user_rid(uint32_t uid);
uint32_t algorithmic_pdb_user_rid_to_uid(uint32_t rid);
bool algorithmic_pdb_rid_is_user(uint32_t rid);
// True when `uid` maps to a user RID that maps back to `uid`.
bool algorithmic_pdb_uid_has_user_rid(uint32_t uid);
