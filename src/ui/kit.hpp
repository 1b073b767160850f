#pragma once
// Everything the pages build with, in one include.

#include "glyphs/glyphs.hpp"
#include "os_logos/os_logos.hpp"
#include "svg/svg_path.hpp"
#include "ui/adw.hpp"
#include "ui/clipboard.hpp"
#include "ui/dialogs.hpp"
#include "ui/handlers.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/rows.hpp"
#include "ui/tile_grid.hpp"
#include "ui/tiles.hpp"
