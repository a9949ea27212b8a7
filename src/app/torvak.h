// What a front end uses of the libraries, in one header: App and the shell interface it drives, the
// bridge's method table, engine start-up and the platform's name, the local time, and the text helpers a
// front end writes with (the Czech texts, numbers without the locale, UTF-8 for the terminal, small string
// helpers). The build refuses any other include of the layers from a front end.
#pragma once

#include "app/app.h"
#include "app/bridge.h"
#include "app/shell.h"
#include "core/clock.h"
#include "core/numtext.h"
#include "core/text.h"
#include "core/texts.h"
#include "core/utf8.h"
#include "engine/init.h"
#include "engine/platform.h"
#ifdef _WIN32
#include "core/wide.h"
#endif
