// The algorithmic mapping between Unix uids and user RIDs.
//
//   rid = 1000 + 2 * uid   (computed in 32 bits, so it wraps for uid >= 2147483148)
//
// User RIDs are the even offsets from 1000; the odd ones are left to groups.
// RIDs below 1000 (the well-known accounts such as 500 and 501) are not user
// RIDs of the mapping.
#pragma once

#include <cstdint>

#define DOMAIN_USER_RID_ADMIN 500
#define DOMAIN_USER_RID_GUEST 501
#define ALGORITHMIC_RID_BASE 1000

uint32_t algorithmic_pdb_uid_to_user_rid(uint32_t uid);
uint32_t algorithmic_pdb_user_rid_to_uid(uint32_t rid);
bool algorithmic_pdb_rid_is_user(uint32_t rid);
