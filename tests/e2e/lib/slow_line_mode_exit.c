/* Preloaded into the client by tests: every switch of a terminal out of its line mode waits
 * 0.3 s first, so that keys typed around that switch land in the old mode. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <termios.h>
#include <time.h>

int tcsetattr(int fd, int action, const struct termios *t)
{
    static int (*real)(int, int, const struct termios *);
    if (real == 0) real = (int (*)(int, int, const struct termios *))dlsym(RTLD_NEXT, "tcsetattr");
    if ((t->c_lflag & ICANON) == 0) {
        struct timespec pause = {0, 300000000L};
        nanosleep(&pause, 0);
    }
    return real(fd, action, t);
}
