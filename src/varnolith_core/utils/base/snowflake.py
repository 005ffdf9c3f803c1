"""Snowflake identifiers: 41 bits of milliseconds since `epoch`, 10 bits of
instance number and 12 bits of sequence within the millisecond."""

import threading
import time


class SnowflakeGenerator:
    _SEQUENCE_BITS = 12
    _INSTANCE_BITS = 10
    # How many processes can draw at once, each with an instance number of its own.
    INSTANCES = 1 << _INSTANCE_BITS

    def __init__(self, instance: int, *, epoch: int = 0):
        if type(instance) is not int or not 0 <= instance < self.INSTANCES:
            raise ValueError(f"instance must be an int in [0, {self.INSTANCES})")
        if type(epoch) is not int or epoch < 0:
            raise ValueError("epoch must be a non-negative int of milliseconds")
        self._instance = instance
        self._epoch = epoch
        self._lock = threading.Lock()
        self._last = -1
        self._sequence = 0

    def __iter__(self):
        return self

    def __next__(self) -> int:
        with self._lock:
            now = int(time.time() * 1000)
            if now < self._last:  # the clock went back: keep counting from the last tick
                now = self._last
            if now == self._last:
                self._sequence = (self._sequence + 1) & ((1 << self._SEQUENCE_BITS) - 1)
                if self._sequence == 0:  # this millisecond is used up: wait for the next
                    while now <= self._last:
                        time.sleep(0.0001)
                        now = int(time.time() * 1000)
            else:
                self._sequence = 0
            self._last = now
            return (
                ((now - self._epoch) << (self._INSTANCE_BITS + self._SEQUENCE_BITS))
                | (self._instance << self._SEQUENCE_BITS)
                | self._sequence
            )
