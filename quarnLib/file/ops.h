#pragma once
// The file-system operations over quarn::file::Path, all in one include.

#include "quarnLib/file/create.h"
#include "quarnLib/file/list.h"
#include "quarnLib/file/move.h"
#include "quarnLib/file/ownership.h"
#include "quarnLib/file/remove.h"
#include "quarnLib/file/resolve.h"
#include "quarnLib/file/status.h"
#include "quarnLib/file/sync.h"
