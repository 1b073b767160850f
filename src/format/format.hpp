#pragma once
// Every display format and machine-state helper in one include.

#include "format/command_line.hpp"
#include "format/labels.hpp"
#include "format/machine_state.hpp"
#include "format/markup.hpp"
#include "format/sizes.hpp"
#include "format/text_transforms.hpp"
