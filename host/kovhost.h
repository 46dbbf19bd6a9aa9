// Everything the host offers to backend modules and host programs.
#pragma once

#include "acct_codec.h"
#include "debug.h"
#include "dom_sid.h"
#include "file_size_signal.h"
#include "nestmem.h"
#include "ntstatus.h"
#include "owners.h"
#include "pdb_framework.h"
#include "rid_map.h"
#include "samu.h"
#include "settings.h"
#include "system.h"
#include "text_safety.h"
#include "unix_users.h"
#include "util_mem.h"
#include "util_str.h"
