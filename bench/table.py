"""The table of figures: one row per figure and peer, each with its ratio
against that peer and, where one was set, the aim and whether it is met."""
from measure import Unavailable

MiB = 1 << 20
GiB = 1 << 30


class Aim:
    def __init__(self, text, met):
        self.text = text
        self.met = met  # ratio (or, for an absolute aim, our value) -> bool


AT_LEAST = lambda x: Aim("≥ %.2f" % x, lambda r: r >= x)  # noqa: E731
AT_MOST = lambda x: Aim("≤ %.2f" % x, lambda r: r <= x)  # noqa: E731


class Row:
    """ours and theirs are numbers or Unavailable; ratio_of turns them into
    the ratio (None for an absolute row); fmt prints a value."""

    def __init__(self, figure, peer, ours, theirs, fmt, ratio_of=None, aim=None, absolute=False):
        self.figure = figure
        self.peer = peer
        self.ours = ours
        self.theirs = theirs
        self.fmt = fmt
        self.ratio_of = ratio_of
        self.aim = aim
        self.absolute = absolute

    def cells(self):
        ours = self._show(self.ours)
        theirs = "—" if self.theirs is None else self._show(self.theirs)
        ratio = None
        if self.ratio_of and _known(self.ours) and _known(self.theirs) and self.theirs:
            ratio = self.ratio_of(self.ours, self.theirs)
        aim = self.aim.text if self.aim else ""
        if not self.aim:
            result = ""
        elif self.absolute:
            result = ("met" if self.aim.met(self.ours) else "MISSED") if _known(self.ours) else "n/a"
        else:
            result = ("met" if self.aim.met(ratio) else "MISSED") if ratio is not None else "n/a"
        return [self.figure, self.peer, ours, theirs, "—" if ratio is None else "%.2f" % ratio, aim, result]

    def _show(self, v):
        if isinstance(v, Unavailable):
            return "n/a (%s)" % v
        return self.fmt(v)


def _known(v):
    return v is not None and not isinstance(v, Unavailable)


def faster(ours, theirs):
    return ours / theirs


def quicker(ours, theirs):
    """For times: how many times faster we are."""
    return theirs / ours


HEADER = ["Figure", "Peer", "Pelmor", "Peer's", "Ratio", "Aim", "Result"]


def render(rows):
    """A Markdown table, so it can be pasted into a note as it stands."""
    lines = [HEADER] + [r.cells() for r in rows]
    widths = [max(len(l[i]) for l in lines) for i in range(len(HEADER))]
    out = []
    for n, l in enumerate(lines):
        out.append("| " + " | ".join(c.ljust(widths[i]) for i, c in enumerate(l)) + " |")
        if n == 0:
            out.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(out)


def mib_s(v):
    return "%.0f MiB/s" % (v / MiB)


def mib(v):
    return "%.1f MiB" % (v / MiB)


def per_s(v):
    note = getattr(v, "note", "")
    return "%.0f req/s" % v + (" (%s)" % note if note else "")


def ms(v):
    return "%.1f ms" % (v * 1000)


def secs(v):
    return "%.3f s" % v
