"""The kit's native calls at the edges of a process's life, each in a child process: the
interpreter ending while daemon threads are inside calls, a call that runs out of address space,
and the message that a native allocation failure carries."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest
from support.legs import UNDER_SANITIZER

# Daemon threads inside kit calls while the main thread ends the program: one long call, which
# the interpreter's end must stop, and two threads that call again and again, so that some call
# is always about to take the interpreter lock back as the end begins (the race that matters).
EXIT_CHILD = textwrap.dedent("""
    import sys, threading, time, warnings
    import numpy as np
    import lacuna_kit
    from lacuna_kit import _native

    warnings.simplefilter("ignore")
    rng = np.random.default_rng(3)
    long_table = rng.normal(size=(1_000_000, 10))
    short_table = rng.normal(size=(20_000, 10))
    inside = threading.Event()

    def profile(frame, event, arg):
        if event == "c_call" and getattr(arg, "__self__", None) is _native:
            inside.set()

    def long_call():
        sys.setprofile(profile)
        lacuna_kit.ampute(long_table, 0.3, "MNAR", mode="GM", variance=0.5, random_state=1)

    def calls_again_and_again(mechanism):
        while True:
            lacuna_kit.ampute(short_table, 0.3, mechanism, random_state=2)

    threading.Thread(target=long_call, daemon=True).start()
    for mechanism in ("MCAR", "MNAR"):
        threading.Thread(target=calls_again_and_again, args=(mechanism,), daemon=True).start()
    inside.wait()
    # The event comes just before the native call; the call needs the lock for a moment more
    # to reach its work, which then runs for seconds.
    time.sleep(0.5)
    print("exiting", flush=True)
""")

def test_the_interpreter_ends_quietly_while_daemon_threads_are_inside_calls():
    # As with any native call that lets the lock go (NumPy's sort, say): the daemon threads end
    # with the process, and nothing is said.
    for _ in range(3):
        run = subprocess.run([sys.executable, "-c", EXIT_CHILD], capture_output=True, text=True, timeout=120)
        assert (run.returncode, run.stdout, run.stderr) == (0, "exiting\n", ""), run.stderr[-2000:]



# A child forked while another thread is inside a call has no such thread: its own end must not
# wait for that call.
FORK_CHILD = textwrap.dedent("""
    import os, sys, threading, time, warnings
    import numpy as np
    import lacuna_kit

    warnings.simplefilter("ignore")
    table = np.random.default_rng(3).normal(size=(1_000_000, 10))
    call = lambda: lacuna_kit.ampute(table, 0.3, "MNAR", mode="GM", variance=0.5, random_state=1)
    threading.Thread(target=call, daemon=True).start()
    time.sleep(0.5)
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    deadline = time.monotonic() + 30  # far beyond an end that waits for nothing
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    if ended[0] == 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("hung")
    else:
        print(os.waitstatus_to_exitcode(ended[1]))
""")


def test_a_child_forked_during_a_call_ends():
    run = subprocess.run([sys.executable, "-c", FORK_CHILD], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, "0\n"), run.stderr[-2000:]

# A call under an address-space limit set after import: what is in use, plus `factor` times the
# table. The child reports what the call did; any other end (killed, a PanicException) fails.
LIMITED_CHILD = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import lacuna_kit

    rows, factor, form = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    table = np.random.default_rng(5).random(size=(rows, 20))

    def in_use():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    limit = in_use() + int(factor * table.nbytes)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        lacuna_kit.ampute(table, 0.2, form, mode="MAX" if form == "MNAR" else None, random_state=0)
        print("done")
    except MemoryError as e:
        print("MemoryError:", e)
""")


# AddressSanitizer maps its shadow memory and its own allocator's arenas on demand, and ends the
# process when an address-space limit refuses them: a limit measures only the ordinary legs.
address_space_limits = pytest.mark.skipif(
    UNDER_SANITIZER, reason="the sanitizer's own mappings do not fit under an address-space limit")


def limited_run(rows: int, factor: float, form: str) -> str:
    run = subprocess.run([sys.executable, "-c", LIMITED_CHILD, str(rows), str(factor), form],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    return run.stdout.strip()


@address_space_limits
def test_a_first_call_short_of_address_space_fails_as_a_python_error():
    # The pool's threads and their thread-local blocks must not be needed in the middle of this
    # first call: the C library ends the process when it cannot make a thread's block.
    outcome = limited_run(2_000_000, 1.2, "MCAR")
    assert outcome == "done" or outcome.startswith("MemoryError: "), outcome


@address_space_limits
def test_a_native_allocation_failure_says_what_ran_out():
    # Room for the mask but not for the amputated copy, which the native work allocates.
    outcome = limited_run(500_000, 0.5, "MNAR")
    assert outcome.startswith("MemoryError: out of memory in native code: "), outcome
