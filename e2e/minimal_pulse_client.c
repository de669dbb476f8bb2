/* The plainest libpulse player with a long queue that still starts a sound at once: its stream
 * is kept about 400 ms ahead of what the server plays (silence while there is nothing to play),
 * and a sound is written over the part of that queue that the server has not played yet
 * (pa_stream_write with PA_SEEK_RELATIVE_ON_READ) instead of after it. The e2e measures the
 * demo's click-to-sound against its signal-to-sound: what any client of the same server can get
 * with a long queue.
 *
 *   minimal_pulse_client --on-signal FILE   FILE holds raw 16-bit little-endian stereo frames at
 *                                           22050 Hz. Plays silence, and FILE from its start
 *                                           over the unplayed queue at each SIGUSR1; ends on
 *                                           SIGTERM or SIGINT. Prints "ready" once the stream
 *                                           plays.
 *
 * One thread: libpulse's main loop, which also takes the signals. Exit status 0 after a signal
 * to end, 1 with a message on any failure, 2 on bad arguments. */
#include <pulse/pulseaudio.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kRate = 22050, kChannels = 2, kFrameBytes = 4, kQueueMs = 400 };

typedef struct {
  pa_mainloop* loop;
  pa_context* context;
  pa_stream* stream;
  const char* program;
  unsigned char* sound;
  size_t soundBytes;
  int ready; /* "ready" printed */
} Client;

static void Fail(Client* client, const char* what) {
  fprintf(stderr, "%s: %s: %s\n", client->program, what, pa_strerror(pa_context_errno(client->context)));
  pa_mainloop_quit(client->loop, 1);
}

/* The server asks for more: silence after whatever was written last. */
static void OnWritable(pa_stream* stream, size_t bytes, void* userdata) {
  Client* client = userdata;
  while (bytes > 0) {
    void* data = NULL;
    size_t n = bytes;
    if (pa_stream_begin_write(stream, &data, &n) < 0 || data == NULL) {
      Fail(client, "cannot write to the stream");
      return;
    }
    memset(data, 0, n);
    if (pa_stream_write(stream, data, n, NULL, 0, PA_SEEK_RELATIVE) < 0) {
      Fail(client, "cannot write to the stream");
      return;
    }
    bytes = n < bytes ? bytes - n : 0;
  }
}

static void OnStarted(pa_stream* stream, void* userdata) {
  (void)stream;
  Client* client = userdata;
  if (!client->ready) {
    client->ready = 1;
    printf("ready\n");
    fflush(stdout);
  }
}

static void OnStreamState(pa_stream* stream, void* userdata) {
  Client* client = userdata;
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_FAILED:
      Fail(client, "the stream failed");
      break;
    case PA_STREAM_TERMINATED:
      pa_mainloop_quit(client->loop, 1);
      break;
    default:
      break;
  }
}

static void OnContextState(pa_context* context, void* userdata) {
  Client* client = userdata;
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      const pa_sample_spec sampleSpec = {PA_SAMPLE_S16LE, kRate, kChannels};
      client->stream = pa_stream_new(context, "minimal pulse client", &sampleSpec, NULL);
      if (client->stream == NULL) {
        Fail(client, "cannot create a stream");
        return;
      }
      /* The whole queue is the target; the server asks for more each time a tenth of it has
       * played, and starts playing once it is full. */
      const uint32_t queue = (uint32_t)pa_usec_to_bytes((pa_usec_t)kQueueMs * 1000, &sampleSpec);
      const pa_buffer_attr attr = {(uint32_t)-1, queue, (uint32_t)-1, queue / 10, (uint32_t)-1};
      pa_stream_set_state_callback(client->stream, OnStreamState, client);
      pa_stream_set_write_callback(client->stream, OnWritable, client);
      pa_stream_set_started_callback(client->stream, OnStarted, client);
      if (pa_stream_connect_playback(client->stream, NULL, &attr, PA_STREAM_NOFLAGS, NULL, NULL) < 0)
        Fail(client, "cannot connect the stream");
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      Fail(client, "the connection to the sound server failed");
      break;
    default:
      break;
  }
}

/* The sound over the queue from the first byte that the server has not read yet; the write
 * index then stands after it, and the silence that follows is appended there. */
static void OnSignal(pa_mainloop_api* api, pa_signal_event* event, int signal, void* userdata) {
  (void)api;
  (void)event;
  Client* client = userdata;
  if (signal != SIGUSR1) {
    pa_mainloop_quit(client->loop, 0);
    return;
  }
  if (client->stream == NULL || pa_stream_get_state(client->stream) != PA_STREAM_READY) return;
  if (pa_stream_write(client->stream, client->sound, client->soundBytes, NULL, 0, PA_SEEK_RELATIVE_ON_READ) < 0)
    Fail(client, "cannot write the sound");
}

static int ReadSound(Client* client, const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return -1;
  long size = -1;
  if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
  if (size <= 0 || size % kFrameBytes != 0 || size > 64L * 1024 * 1024 || fseek(file, 0, SEEK_SET) != 0) {
    fclose(file);
    return -1;
  }
  client->sound = malloc((size_t)size);
  client->soundBytes = (size_t)size;
  const int ok = client->sound != NULL && fread(client->sound, 1, client->soundBytes, file) == client->soundBytes;
  fclose(file);
  return ok ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc != 3 || strcmp(argv[1], "--on-signal") != 0) {
    fprintf(stderr, "usage: %s --on-signal FILE\n", argv[0]);
    return 2;
  }
  Client client = {NULL, NULL, NULL, argv[0], NULL, 0, 0};
  if (ReadSound(&client, argv[2]) != 0) {
    fprintf(stderr, "%s: cannot read %s: not a file of whole 16-bit stereo frames\n", argv[0], argv[2]);
    free(client.sound);
    return 1;
  }
  int status = 1;
  client.loop = pa_mainloop_new();
  pa_mainloop_api* api = client.loop ? pa_mainloop_get_api(client.loop) : NULL;
  if (api == NULL || pa_signal_init(api) != 0) {
    fprintf(stderr, "%s: cannot start libpulse's main loop\n", argv[0]);
  } else {
    pa_signal_new(SIGUSR1, OnSignal, &client);
    pa_signal_new(SIGTERM, OnSignal, &client);
    pa_signal_new(SIGINT, OnSignal, &client);
    client.context = pa_context_new(api, "minimal pulse client");
    if (client.context == NULL) {
      fprintf(stderr, "%s: cannot create a sound server context\n", argv[0]);
    } else {
      pa_context_set_state_callback(client.context, OnContextState, &client);
      if (pa_context_connect(client.context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0)
        Fail(&client, "cannot connect to the sound server");
      pa_mainloop_run(client.loop, &status);
      /* Ending by our own choice from here on: no failure to report. */
      pa_context_set_state_callback(client.context, NULL, NULL);
      if (client.stream != NULL) {
        pa_stream_set_state_callback(client.stream, NULL, NULL);
        pa_stream_disconnect(client.stream);
        pa_stream_unref(client.stream);
      }
      pa_context_disconnect(client.context);
      pa_context_unref(client.context);
    }
    pa_signal_done();
  }
  if (client.loop != NULL) pa_mainloop_free(client.loop);
  free(client.sound);
  return status;
}
