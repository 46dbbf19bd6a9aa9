#include "kovpasswd_store.h"
