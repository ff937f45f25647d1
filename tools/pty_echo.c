/* Echo peer for the serial tests of the Windows build under Wine
   (scripts/test_windows_wine.sh): the master side of a pseudo-terminal whose
   slave the script maps to a COM port of the Wine prefix. Every byte that
   arrives goes back unchanged; after each chunk the slave's current line speed
   (as Wine set it from the port's DCB) and the bytes echoed so far are written
   to a status file that the Windows test reads back.

     pty_echo LINK STATUSFILE READYFILE

   LINK becomes a symbolic link to the slave; READYFILE receives the slave's
   name once the link is in place. Runs until it is killed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static unsigned long baud(speed_t s)
{
    switch (s) {
    case B1200:
        return 1200;
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    default:
        return 0;
    }
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: pty_echo LINK STATUSFILE READYFILE\n");
        return 2;
    }
    int master, slave;
    char name[128];
    if (openpty(&master, &slave, name, NULL, NULL) != 0) {
        perror("openpty");
        return 1;
    }
    /* Raw from the start: a cooked slave would echo what arrives and the two
       echoes would feed each other. The slave stays open here, so the master
       never sees a hang-up while the Windows side opens and closes the port. */
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    unlink(argv[1]);
    if (symlink(name, argv[1]) != 0) {
        perror("symlink");
        return 1;
    }
    FILE* ready = fopen(argv[3], "w");
    if (!ready) {
        perror(argv[3]);
        return 1;
    }
    fprintf(ready, "%s\n", name);
    fclose(ready);

    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", argv[2]);
    unsigned char buf[4096];
    unsigned long total = 0;
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            usleep(10000);
            continue;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(master, buf + off, (size_t)(n - off));
            if (w < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    usleep(1000);
                    continue;
                }
                return 1;
            }
            off += w;
        }
        total += (unsigned long)n;
        struct termios q;
        if (tcgetattr(slave, &q) == 0) {
            FILE* f = fopen(tmp, "w");
            if (f) {
                fprintf(f, "speed %lu\nbytes %lu\n", baud(cfgetospeed(&q)), total);
                fclose(f);
                rename(tmp, argv[2]);
            }
        }
    }
}
