#pragma once
// The shell's pages name their widgets with the UI kit's helpers.

#include "ui/accessible.hpp"
