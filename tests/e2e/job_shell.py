#!/usr/bin/env python3
"""A minimal job-control shell for the terminal tests of the host build.

  job_shell.py STATUS_FD PROGRAM [ARGS...]

Started as a session leader (setsid) with a terminal as its standard input, it makes that
terminal its controlling terminal and runs the program as an interactive shell runs a job:
in a process group of its own that is the terminal's foreground. It writes one line to the
descriptor STATUS_FD for each thing that happens to the job:

  started <pid>         the job is running, as process <pid> (also its group)
  stopped <SIGNAL>      the job stopped (e.g. SIGTSTP after Ctrl-Z); the shell then takes
                        the terminal back and continues the job in the foreground, as `fg`
  exited <code>         the job ended with the exit code; the shell exits too
  killed <SIGNAL>       the job ended by the signal; the shell exits too
"""

import fcntl
import os
import signal
import sys
import termios

JOB_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU)


def main():
    status = int(sys.argv[1])
    command = sys.argv[2:]

    def report(line):
        os.write(status, (line + "\n").encode())

    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    # As an interactive shell: not stopped or ended by the terminal's signals itself.
    for number in JOB_SIGNALS:
        signal.signal(number, signal.SIG_IGN)

    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(0, os.getpgrp())
        for number in JOB_SIGNALS + (signal.SIGPIPE,):
            signal.signal(number, signal.SIG_DFL)
        os.close(status)
        try:
            os.execv(command[0], command)
        finally:
            os._exit(127)
    try:
        os.setpgid(pid, pid)
    except PermissionError:
        pass  # it has set its group and gone on to exec already
    os.tcsetpgrp(0, pid)
    report(f"started {pid}")
    while True:
        _, code = os.waitpid(pid, os.WUNTRACED)
        if os.WIFSTOPPED(code):
            report(f"stopped {signal.Signals(os.WSTOPSIG(code)).name}")
            os.tcsetpgrp(0, os.getpgrp())
            os.tcsetpgrp(0, pid)
            os.killpg(pid, signal.SIGCONT)
        elif os.WIFSIGNALED(code):
            report(f"killed {signal.Signals(os.WTERMSIG(code)).name}")
            return 0
        else:
            report(f"exited {os.WEXITSTATUS(code)}")
            return 0


if __name__ == "__main__":
    sys.exit(main())
