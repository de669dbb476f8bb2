// Everything a program needs to use the sound components: the device and buffer components, the
// notification worker, the result texts, and the platform layers they stand on. Every name is in
// namespace soundparts.
#pragma once

#include "soundparts/version.h"

#include "soundparts/win/wave_format.h"
#include "soundparts/win/windows.h"

#include "soundparts/vcl/component.h"
#include "soundparts/vcl/cp1252.h"
#include "soundparts/vcl/dialogs.h"
#include "soundparts/vcl/exception.h"
#include "soundparts/vcl/object.h"
#include "soundparts/vcl/streams.h"
#include "soundparts/vcl/thread.h"

#include "soundparts/dsound/dsound.h"
#include "soundparts/dsound/ref_ptr.h"

#include "soundparts/wave/wave_file.h"

#include "soundparts/sound/dsound_buffer.h"
#include "soundparts/sound/dsound_device.h"
#include "soundparts/sound/dsound_stream_buffer.h"
#include "soundparts/sound/dsound_thread.h"
#include "soundparts/sound/results.h"
