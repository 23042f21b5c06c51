/* The least a frame can cost, to measure the program against: one write of
 * a frame's bytes and one 100 ms pause, forever. The frame is a fixed one of
 * the program's shape: a carriage return and 41 blanks, a carriage return,
 * 20 blanks and the dot. */
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { wipe_width = 41, column = 20 };

int main(void) {
  char frame[1 + wipe_width + 1 + column + 1];
  size_t length = 0;
  frame[length++] = '\r';
  memset(frame + length, ' ', wipe_width);
  length += wipe_width;
  frame[length++] = '\r';
  memset(frame + length, ' ', column);
  length += column;
  frame[length++] = '.';

  const struct timespec pause = {0, 100L * 1000 * 1000};
  for (;;) {
    if (write(STDOUT_FILENO, frame, length) < 0) {
      /* Like the program: a failed write is not reported. */
    }
    nanosleep(&pause, NULL);
  }
}
