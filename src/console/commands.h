// The console command bodies available in this build.
#pragma once

#include "src/console/command_surface.h"

namespace orv {}  // namespace orv
