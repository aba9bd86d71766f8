/* A stand-in for a PKCS #11 module that a profile's pkcs11.txt may list: it does nothing but
 * note, when a program loads it, the user and group that program runs as, one line
 * "<uid> <euid> <gid> <egid>" appended to the file that $PELLIX_TEST_LOAD_RECORD names. NSS
 * loads the modules of a database when it opens it, so this is what a module placed by one
 * account would run as inside certutil. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void recordLoad(void) {
    const char* record = getenv("PELLIX_TEST_LOAD_RECORD");
    if (record == NULL) return;
    int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    dprintf(fd, "%d %d %d %d\n", (int)getuid(), (int)geteuid(), (int)getgid(), (int)getegid());
    close(fd);
}
