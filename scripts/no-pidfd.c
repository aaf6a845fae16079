/* no-pidfd COMMAND [ARGUMENT...]: runs COMMAND as if the kernel could not
 * wait for a process through a pidfd, as kernels before 5.4 cannot.
 *
 * scripts/cross-build runs its arm64 programs under qemu this way. qemu user
 * emulation (7.2, Debian 12) refuses clone() with CLONE_PIDFD, yet hands
 * waitid() with P_PIDFD to this machine's kernel, which accepts it. Qt 5.15
 * takes that waitid() as proof that clone() with CLONE_PIDFD works; when the
 * clone then fails, QProcess believes its child started with the pid -1, and
 * ending that child sends SIGKILL to every process the program may signal
 * (as root: the whole machine). With waitid() on a pidfd refused, Qt starts
 * its children with fork(), which qemu runs. The filter stays on everything
 * COMMAND starts. */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define NATIVE_ARCHITECTURE AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NATIVE_ARCHITECTURE AUDIT_ARCH_AARCH64
#else
#error "no-pidfd knows the system call numbers of x86_64 and aarch64 only"
#endif

/* waitid()'s id type of a pidfd, missing from older headers. */
enum { IdTypePidfd = 3 };

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: no-pidfd COMMAND [ARGUMENT...]\n");
        return 2;
    }
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCHITECTURE, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_waitid, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* The id type is an int: the low half of the first argument. */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IdTypePidfd, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
    };
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        fprintf(stderr, "no-pidfd: cannot install the filter: %s\n", strerror(errno));
        return 127;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "no-pidfd: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
}
