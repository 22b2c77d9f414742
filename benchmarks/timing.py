"""Timing shared by the benchmarks: candidates that are compared run in turns,
after a warm-up, the same number of times each, and are reported by their
median and their spread.

    from timing import interleaved, ratio

    timings = interleaved({"ours": run_ours, "reference": run_reference}, repeat=5)
    print(timings["ours"].describe(), ratio(timings["ours"], timings["reference"]).describe("x"))

A round runs every candidate once; the order turns by one place from round to
round, so no candidate always runs first (cold caches) or last (a warm
machine). Warm-up rounds run the same way and are not counted. A candidate is
a function without arguments, or a pair (prepare, function): prepare() runs
untimed just before every run and its result is passed to the function, for
work that needs a fresh state each time (an empty directory, a new model).

Run a benchmark as a script from the repository root; it finds this module
beside itself.
"""

import statistics
import time
from dataclasses import dataclass, field

__all__ = ["Spread", "Timing", "interleaved", "ratio", "spread"]


@dataclass
class Spread:
    """Values of one quantity over several runs (seconds, ratios, errors)."""

    values: list = field(default_factory=list)

    @property
    def median(self):
        return statistics.median(self.values)

    @property
    def low(self):
        return min(self.values)

    @property
    def high(self):
        return max(self.values)

    @property
    def relative(self):
        """(high - low) / median: 0.10 means the runs lay within 10 % of the median."""
        return (self.high - self.low) / self.median if self.median else float("inf")

    def describe(self, unit="", scale=1.0, digits=3):
        """'median unit [low .. high]', every value multiplied by `scale`."""
        def number(value):
            return f"{value * scale:.{digits}f}"

        return f"{number(self.median)}{unit} [{number(self.low)} .. {number(self.high)}]"


@dataclass
class Timing(Spread):
    """Seconds of every counted run of one candidate, in round order."""

    name: str = ""
    result: object = None  # what the last run returned

    def rate(self, count):
        """count / median seconds, e.g. records per second."""
        return count / self.median

    def rates(self, count):
        """The rates of the runs: count per second of each."""
        return Spread([count / seconds for seconds in self.values])

    def describe(self, unit=" ms", scale=1e3, digits=3):
        return super().describe(unit, scale, digits)


def spread(values):
    return Spread(list(values))


def ratio(numerator, denominator):
    """Ratios of two timings round by round (runs of the same round met the
    same machine), as a Spread."""
    if len(numerator.values) != len(denominator.values):
        raise ValueError("the timings have different numbers of runs")
    return Spread([a / b for a, b in zip(numerator.values, denominator.values)])


def _split(candidate):
    if callable(candidate):
        return None, candidate
    prepare, function = candidate
    return prepare, function


def interleaved(candidates, repeat=5, warmup=1, clock=time.perf_counter):
    """Times every candidate of the mapping name -> candidate `repeat` times in
    turns, after `warmup` uncounted rounds; returns name -> Timing in the
    order given."""
    if repeat < 1 or warmup < 0:
        raise ValueError("repeat must be at least 1 and warmup at least 0")
    names = list(candidates)
    parts = {name: _split(candidates[name]) for name in names}
    timings = {name: Timing(name=name) for name in names}
    for number in range(warmup + repeat):
        turn = number % len(names)
        for name in names[turn:] + names[:turn]:
            prepare, function = parts[name]
            argument = () if prepare is None else (prepare(),)
            start = clock()
            result = function(*argument)
            elapsed = clock() - start
            if number >= warmup:
                timings[name].values.append(elapsed)
                timings[name].result = result
    return timings
