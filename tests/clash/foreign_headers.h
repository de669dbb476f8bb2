// The headers a program is likely to include beside ours, each of which defines global names or
// macros (BOOL, BYTE, TRUE, FALSE, None, Status, Bool, emit, signals...).
#pragma once

#include <AL/al.h>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <SDL.h>
#include <X11/Intrinsic.h>
#include <X11/Xlib.h>
#include <X11/Xmd.h>
#include <glib.h>
