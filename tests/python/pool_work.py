"""Work functions for process-pool tests; importable by spawned workers."""

import os
import time


def square_or_die(item):
    """Squares a number; the string "die" ends its worker process at once,
    as the kernel's out-of-memory killer or a crash would."""
    if item == "die":
        os._exit(9)
    time.sleep(0.05)
    return item * item
