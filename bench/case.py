"""One benchmark case: the timed call, its baseline, and how often to run them."""

from dataclasses import dataclass, field
from typing import Callable


@dataclass
class Case:
    name: str
    run: Callable[[], object]
    baseline_name: str
    baseline: Callable[[], object]
    repeats: int = 5
    cleanup: Callable[[], None] = field(default=lambda: None)

    def close(self):
        self.cleanup()
