"""Files dated the release's time, whoever made them when."""

import os


def clamp_times(root, seconds):
    """Every file and folder of `root`, `root` too, dated `seconds`."""
    for base, folders, names in os.walk(root):
        for name in folders + names:
            os.utime(os.path.join(base, name), (seconds, seconds), follow_symlinks=False)
    os.utime(root, (seconds, seconds))
