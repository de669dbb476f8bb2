/* The plainest SDL2 player: one wave file through the default output, in the demo's primary
 * format (22050 Hz, 16 bits, stereo) at the period the demo's output uses (512 frames). Nothing
 * else runs in it, so the e2e measures it beside the demo as what any SDL2 program pays for the
 * same sound.
 *
 *   minimal_sdl_client FILE [SECONDS]      plays the file once (at most SECONDS of wall time)
 *   minimal_sdl_client --on-signal FILE    keeps the output open, playing silence, and plays the
 *                                          file from its start at each SIGUSR1; ends on SIGTERM
 *                                          or SIGINT. Prints "ready" once the output runs.
 *
 * Exit status 0 when the file was played, 1 with a message on any failure, 2 on bad arguments. */
#include <SDL.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kRate = 22050, kChannels = 2, kPeriodFrames = 512 };

typedef struct {
  Uint8* data;
  Uint32 length;
  Uint32 played;     /* guarded by SDL's device lock */
  int silentPeriods; /* periods of silence handed over after the file's end */
  SDL_sem* done;     /* posted once after the file and two periods of silence */
} Player;

/* SDL's audio thread. After the file, two periods of silence let what SDL and the server still
 * hold play out before the main thread closes the device. */
static void SDLCALL Fill(void* userdata, Uint8* stream, int len) {
  Player* player = (Player*)userdata;
  const Uint32 want = (Uint32)len;
  const Uint32 left = player->length - player->played;
  const Uint32 copied = left < want ? left : want;
  memcpy(stream, player->data + player->played, copied);
  memset(stream + copied, 0, want - copied);
  player->played += copied;
  if (copied == 0 && ++player->silentPeriods == 2) SDL_SemPost(player->done);
}

/* The file in the output's format; SDL's own converter, once, before anything plays. */
static int LoadConverted(const char* path, Player* player) {
  SDL_AudioSpec fileSpec;
  Uint8* data = NULL;
  Uint32 length = 0;
  if (SDL_LoadWAV(path, &fileSpec, &data, &length) == NULL) return -1;
  SDL_AudioCVT cvt;
  const int built = SDL_BuildAudioCVT(&cvt, fileSpec.format, fileSpec.channels, fileSpec.freq, AUDIO_S16LSB, kChannels, kRate);
  if (built < 0) {
    SDL_FreeWAV(data);
    return -1;
  }
  cvt.len = (int)length;
  cvt.buf = SDL_malloc((size_t)cvt.len * (size_t)cvt.len_mult);
  if (cvt.buf == NULL) {
    SDL_FreeWAV(data);
    return SDL_OutOfMemory();
  }
  memcpy(cvt.buf, data, length);
  SDL_FreeWAV(data);
  if (built > 0 && SDL_ConvertAudio(&cvt) < 0) {
    SDL_free(cvt.buf);
    return -1;
  }
  player->data = cvt.buf;
  player->length = (Uint32)(built > 0 ? cvt.len_cvt : cvt.len);
  return 0;
}

/* The main thread, until the end: each wait blocks without a time-out or polling. */
static void PlayOnSignals(SDL_AudioDeviceID device, Player* player, const sigset_t* signals) {
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    int caught = 0;
    if (sigwait(signals, &caught) != 0 || caught != SIGUSR1) return;
    SDL_LockAudioDevice(device);
    player->played = 0;
    SDL_UnlockAudioDevice(device);
  }
}

static int Usage(const char* program) {
  fprintf(stderr, "usage: %s FILE [SECONDS]\n       %s --on-signal FILE\n", program, program);
  return 2;
}

int main(int argc, char** argv) {
  const int onSignal = argc > 1 && strcmp(argv[1], "--on-signal") == 0;
  if (onSignal ? argc != 3 : argc < 2 || argc > 3) return Usage(argv[0]);
  const char* path = argv[onSignal ? 2 : 1];
  double seconds = 0;
  if (!onSignal && argc == 3) {
    char* end = NULL;
    seconds = strtod(argv[2], &end);
    if (end == argv[2] || *end != '\0' || !(seconds > 0) || seconds > 3600) {
      fprintf(stderr, "%s: SECONDS must be a number above 0 and at most 3600, not '%s'\n", argv[0], argv[2]);
      return 2;
    }
  }

  /* Blocked in every thread (SDL's inherit the mask), taken by sigwait in the main thread. */
  sigset_t signals;
  sigemptyset(&signals);
  if (onSignal) {
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, NULL);
  }
  /* Otherwise signals keep their default actions, as in the demo, whose output sets the same. */
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_AUDIO) != 0) {
    fprintf(stderr, "%s: cannot start SDL's audio: %s\n", argv[0], SDL_GetError());
    return 1;
  }
  int status = 1;
  Player player = {NULL, 0, 0, 0, NULL};
  if (LoadConverted(path, &player) != 0) {
    fprintf(stderr, "%s: cannot read %s: %s\n", argv[0], path, SDL_GetError());
  } else if ((player.done = SDL_CreateSemaphore(0)) == NULL) {
    fprintf(stderr, "%s: cannot create a semaphore: %s\n", argv[0], SDL_GetError());
  } else {
    if (onSignal) player.played = player.length; /* silence until the first signal */
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = kRate;
    want.format = AUDIO_S16LSB;
    want.channels = kChannels;
    want.samples = kPeriodFrames;
    want.callback = Fill;
    want.userdata = &player;
    /* No changes allowed: SDL converts to whatever the server takes, as for the demo. */
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(NULL, 0, &want, NULL, 0);
    if (device == 0) {
      fprintf(stderr, "%s: cannot open the audio output: %s\n", argv[0], SDL_GetError());
    } else {
      SDL_PauseAudioDevice(device, 0);
      if (onSignal) {
        PlayOnSignals(device, &player, &signals);
      } else if (seconds > 0) {
        SDL_SemWaitTimeout(player.done, (Uint32)(seconds * 1000));
      } else {
        SDL_SemWait(player.done);
      }
      SDL_CloseAudioDevice(device);
      status = 0;
    }
    SDL_DestroySemaphore(player.done);
  }
  SDL_free(player.data);
  SDL_Quit();
  return status;
}
