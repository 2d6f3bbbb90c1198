"""Renders the suite's results.json as RESULTS.md and PNG plots (and, for a
full run, the performance figures in README.md between its perf markers).

    .venv/bin/python bench/suite_report.py [RESULTS_JSON] [--readme]
"""

from __future__ import annotations

import argparse
import json
import statistics
from pathlib import Path

LABEL = {
    "direct-cholmod": "CHOLMOD direct", "direct-klu": "KLU direct",
    "direct-umfpack": "UMFPACK direct", "corvane-cholmod": "corvane CHOLMOD",
    "corvane-klu": "corvane KLU", "corvane-umfpack": "corvane UMFPACK",
    "scipy-spsolve": "SciPy spsolve", "scipy-splu": "SciPy splu",
    "scipy-factorized": "SciPy factorized", "scipy-splu-spd": "SciPy splu (SPD options)",
    "sksparse": "scikit-sparse", "pypardiso": "pypardiso", "jax-dense": "dense JAX",
}
FAMILY = {"lap2d": "2D Laplacian (SPD)", "lap3d": "3D Laplacian (SPD)",
          "convdiff": "2D convection–diffusion (LU)", "circuit": "circuit-like (LU)"}
ROWS = [("cold", "new pattern"), ("refactor", "new values"),
        ("factor", "new values, room in cache"), ("warm1", "same values, 1 RHS"),
        ("warm64", "same values, 64 RHS"), ("warm256", "same values, 256 RHS"),
        ("kept1", "kept factor, 1 RHS"), ("kept64", "kept factor, 64 RHS"),
        ("kept256", "kept factor, 256 RHS"), ("batch8", "8 value sets")]
PEERS = ["scipy-spsolve", "scipy-splu", "scipy-factorized", "scipy-splu-spd", "sksparse",
         "pypardiso", "jax-dense"]
# (family, corvane system, floor system) for each comparison table.
COMPARISONS = [("lap2d", "corvane-cholmod", "direct-cholmod"),
               ("lap3d", "corvane-cholmod", "direct-cholmod"),
               ("convdiff", "corvane-klu", "direct-klu"),
               ("convdiff", "corvane-umfpack", "direct-umfpack"),
               ("circuit", "corvane-klu", "direct-klu"),
               ("circuit", "corvane-umfpack", "direct-umfpack")]
NO_REUSE = "†"  # a peer that keeps nothing between new values: its new-pattern figure


def merge_rounds(jobs):
    """One job per (study, env, family, n, system): a pair measured in several
    rounds gets, per op, the median of the rounds' medians, the fastest call,
    all samples counted and the round medians listed."""
    merged, order = {}, []
    for job in jobs:
        key = (job["study"], job["env"], job["family"], job["n"], job["system"])
        if key not in merged:
            merged[key] = dict(job, records=[dict(r) for r in job["records"]], rounds=1)
            order.append(key)
            continue
        into = merged[key]
        into["rounds"] += 1
        into["wall_s"] = round(into["wall_s"] + job["wall_s"], 2)
        if job.get("maxrss_mb") is not None:
            into["maxrss_mb"] = max(into.get("maxrss_mb") or 0, job["maxrss_mb"])
        if into["status"] == "ok" and job["status"] != "ok":
            into["status"] = job["status"]
        by_op = {r["op"]: r for r in into["records"]}
        for rec in job["records"]:
            if rec["op"] not in by_op:
                into["records"].append(dict(rec))
                continue
            have = by_op[rec["op"]]
            have.setdefault("round_ms", [have["ms"]]).append(rec["ms"])
            have["min_ms"] = min(have["min_ms"], rec["min_ms"])
            have["reps"] += rec["reps"]
    for key in order:
        for rec in merged[key]["records"]:
            if "round_ms" in rec:
                rec["ms"] = statistics.median(rec["round_ms"])
    return [merged[key] for key in order]


class Results:
    def __init__(self, data):
        self.meta = data["meta"]
        self.jobs = merge_rounds(data["jobs"])
        self.ops = {}   # (study, env, family, n, system) -> {op: record}
        for job in self.jobs:
            key = (job["study"], job["env"], job["family"], job["n"], job["system"])
            self.ops.setdefault(key, {}).update({r["op"]: r for r in job["records"]})

    def sizes(self, family):
        return sorted({j["n"] for j in self.jobs if j["family"] == family and j["study"] == "main"})

    def raw(self, family, n, system, op, study="main", env="default", key="ms"):
        rec = self.ops.get((study, env, family, n, system), {}).get(op)
        return rec[key] if rec else None

    def figure(self, family, n, system, row, key="ms"):
        """(ms, marker) of a system for a table row, mapping the row onto the
        op that system has for it; key "min_ms" gives the fastest call."""
        if system.startswith("direct-") and row[:4] in ("warm", "kept"):
            return self.raw(family, n, system, "solve" + row[4:], key=key), ""
        ms = self.raw(family, n, system, row, key=key)
        if ms is None and row == "refactor":
            ms = self.raw(family, n, system, "cold", key=key)
            return ms, (NO_REUSE if ms is not None else "")
        return ms, ""

    def job(self, family, n, system, study="main", env="default"):
        for j in self.jobs:
            if (j["family"], j["n"], j["system"], j["study"], j["env"]) == (family, n, system,
                                                                            study, env):
                return j
        return None


def fmt(ms):
    if ms is None:
        return "–"
    if ms >= 100:
        return f"{ms:.0f}"
    if ms >= 10:
        return f"{ms:.1f}"
    if ms >= 1:
        return f"{ms:.2f}"
    if ms >= 0.01:
        return f"{ms:.3f}"
    return f"{ms:.4f}"


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt_ratio(r):
    return "–" if r is None else f"{r:.2f}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


# --------------------------------------------------------------------------- sections

def comparison_table(res: Results, family, corvane, floor):
    peers = [p for p in PEERS if any(res.job(family, n, p) for n in res.sizes(family))]
    header = ["n", "op", LABEL[floor] + " (floor)", LABEL[corvane], "÷ floor"] + [
        LABEL[p] for p in peers]
    rows = []
    for n in res.sizes(family):
        for row, label in ROWS:
            ours, _ = res.figure(family, n, corvane, row)
            base, _ = res.figure(family, n, floor, row)
            cells = []
            for p in peers:
                ms, mark = res.figure(family, n, p, row)
                r = ratio(ms, ours)
                cells.append("–" if ms is None else
                             f"{fmt(ms)}{mark}" + (f" ({r:.1f}×)" if r else ""))
            if ours is None and base is None and all(c == "–" for c in cells):
                continue
            rows.append([n, label, fmt(base), fmt(ours), fmt_ratio(ratio(ours, base))] + cells)
    return table(header, rows)


def largest(res: Results, family, systems, row):
    """The largest n at which every given system has a figure for the row."""
    for n in reversed(res.sizes(family)):
        if all(res.figure(family, n, s, row)[0] is not None for s in systems):
            return n
    return None


def headline(res: Results):
    """Two small tables: corvane against the floor, and each peer against corvane."""
    head_rows = ["cold", "refactor", "factor", "warm1", "kept1", "warm256", "kept256", "batch8"]
    labels = dict(ROWS)
    cols = [(f, c, fl) for f, c, fl in COMPARISONS if res.sizes(f)]
    out = ["corvane through `jax.jit` ÷ the library called directly (1.00 = no overhead; "
           "at the largest n measured, given in brackets): median ÷ median, then fastest "
           "call ÷ fastest call. On this shared machine the same call's time swings by "
           "tens of percent from one minute to the next; the fastest calls show what "
           "corvane itself adds.", ""]
    rows = []
    for row in head_rows:
        cells = []
        for family, corvane, floor in cols:
            n = largest(res, family, [corvane, floor], row)
            r = ratio(res.figure(family, n, corvane, row)[0],
                      res.figure(family, n, floor, row)[0]) if n else None
            fast = ratio(res.figure(family, n, corvane, row, "min_ms")[0],
                         res.figure(family, n, floor, row, "min_ms")[0]) if n else None
            cells.append(f"{r:.2f} / {fast:.2f} ({n})" if r and fast else "–")
        rows.append([labels[row]] + cells)
    header = ["op"] + [f"{LABEL[c].split()[1]} · {family}" for family, c, _ in cols]
    out += [table(header, rows), ""]

    fams = [(f, c) for f, c, _ in COMPARISONS if res.sizes(f) and c != "corvane-umfpack"]
    out += ["Peer time ÷ corvane time at the largest n of each family (above 1: corvane is "
            "faster): new values (factorization + 1-RHS solve) / 1-RHS solve reusing the "
            "factor. *skipped*: predicted too slow from the size below.", ""]
    rows = []
    for peer in [p for p in PEERS if p != "jax-dense"] + ["corvane-umfpack"]:
        # pypardiso reuses its factor when given the same matrix: the same-values row.
        reuse = "warm1" if peer == "pypardiso" else "kept1"
        cells = []
        for family, corvane in fams:
            n = res.sizes(family)[-1]
            job = res.job(family, n, peer)
            if job is None:
                cells.append("–")
            elif job["status"].startswith("skipped"):
                cells.append("skipped")
            else:
                pair = [ratio(res.figure(family, n, peer, row)[0],
                              res.figure(family, n, corvane, row)[0])
                        for row in ("refactor", reuse)]
                cells.append(" / ".join("–" if r is None else f"{r:.1f}×" for r in pair))
        if any(c != "–" for c in cells):
            rows.append([LABEL[peer]] + cells)
    header = ["peer"] + [f"{family}, n = {res.sizes(family)[-1]} (vs {LABEL[c]})"
                         for family, c in fams]
    out += [table(header, rows), ""]
    dense = []
    for family, corvane in fams:
        ns = [n for n in res.sizes(family) if res.figure(family, n, "jax-dense", "refactor")[0]]
        if ns:
            n = ns[-1]
            pair = [ratio(res.figure(family, n, "jax-dense", row)[0],
                          res.figure(family, n, corvane, row)[0]) for row in ("refactor", "kept1")]
            dense.append(f"{family} n = {n}: " + " / ".join(
                "–" if r is None else f"{r:.0f}×" for r in pair))
    if dense:
        out += ["Dense JAX (`jnp.linalg`, run up to n = 4096), peer ÷ corvane at the largest "
                "n it ran: " + "; ".join(dense) + ".", ""]
    overhead = overhead_rows(res)
    if overhead:
        b, warm, direct, dispatch = overhead[0][0], overhead[0][2], overhead[0][4], overhead[0][6]
        out.append(f"Per-call overhead at n = 100 ({b}): a warm corvane call takes {warm} µs "
                   f"against {direct} µs for the solve itself; a trivial jitted op takes "
                   f"{dispatch} µs.")
    return "\n".join(out)


def overhead_rows(res: Results):
    rows = []
    for family, corvane, floor in COMPARISONS:
        n = 100 if 100 in res.sizes(family) else None
        if n is None:
            continue
        warm = res.raw(family, n, corvane, "warm1")
        kept = res.raw(family, n, corvane, "kept1")
        direct = res.raw(family, n, floor, "solve1")
        dispatch = res.raw(family, n, corvane, "jit_dispatch")
        if warm is None or direct is None:
            continue
        us = lambda ms: "–" if ms is None else f"{ms * 1e3:.1f}"  # noqa: E731
        rows.append([LABEL[corvane].split()[1], family, us(warm), us(kept), us(direct),
                     us(warm - direct), us(dispatch),
                     us(warm - direct - dispatch) if dispatch is not None else "–"])
    return rows


def overhead_section(res: Results):
    rows = overhead_rows(res)
    if not rows:
        return ""
    return "\n".join([
        "## Per-call overhead (n = 100)", "",
        "Median µs per call. The handler overhead is the warm corvane call (same values: "
        "a cache hit) minus the direct solve; part of it is JAX's own dispatch, shown by a "
        "trivial jitted op (x + 1 on an n-vector) in the same process.", "",
        table(["back end", "matrix", "corvane warm call", "corvane kept-factor call",
               "direct solve", "warm − direct", "jit dispatch (x + 1)",
               "warm − direct − dispatch"], rows), ""])


def threads_section(res: Results):
    jobs = [j for j in res.jobs if j["study"] == "threads"]
    if not jobs:
        return ""
    rows = []
    rounds = max(j.get("rounds", 1) for j in jobs)
    order = {"cholmod": 0, "klu": 1, "umfpack": 2}
    for family, n, backend in sorted({(j["family"], j["n"], j["system"].split("-")[1])
                                      for j in jobs}, key=lambda t: order[t[2]]):
        ours = f"corvane-{backend}"
        floor = f"direct-{backend}"
        for blas, multi_env, single_env in (("default", "default", "CORVANE_NUM_THREADS=1"),
                                            ("OPENBLAS_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1",
                                             "CORVANE_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1")):
            multi = res.raw(family, n, ours, "warm256", "threads", multi_env)
            single = res.raw(family, n, ours, "warm256", "threads", single_env)
            direct = res.raw(family, n, floor, "solve256", "threads", multi_env)
            rows.append([backend.upper() if backend != "cholmod" else "CHOLMOD", n, blas,
                         fmt(multi), fmt(single), fmt_ratio(ratio(multi, single)), fmt(direct),
                         fmt_ratio(ratio(multi, direct))])
    return "\n".join([
        "## 256 right-hand sides: panels on threads against one call", "",
        "Median ms of a warm `solve` with 256 columns (factor cached). Multi-panel: the "
        "default, 64-column panels on up to `CORVANE_NUM_THREADS` threads; single call: "
        "`CORVANE_NUM_THREADS=1`. Each cell is its own process; the direct program solves "
        "all 256 columns in one library call (UMFPACK: column by column)."
        + (f" In the default environment each ran {rounds} times, alternately, and each "
           "figure is the median of those rounds' medians." if rounds > 1 else ""), "",
        table(["back end", "n", "OpenBLAS threads", "corvane multi-panel",
               "corvane single call", "multi ÷ single", "direct", "multi ÷ direct"], rows), ""])


def selinv_section(res: Results):
    rows = []
    for family in ("lap2d", "lap3d"):
        for n in res.sizes(family):
            sel = res.raw(family, n, "corvane-cholmod", "selinv")
            if sel is None:
                continue
            fact = res.raw(family, n, "corvane-cholmod", "factorize")
            grad = res.raw(family, n, "corvane-cholmod", "grad_logdet")
            scalar = res.raw(family, n, "corvane-cholmod", "selinv_scalar")
            rows.append([family, n, fmt(res.raw(family, n, "direct-cholmod", "factorize")),
                         fmt(fact), fmt(grad), fmt_ratio(ratio(grad, fact)), fmt(sel),
                         fmt_ratio(ratio(sel, fact)), fmt(scalar), fmt_ratio(ratio(scalar, fact)),
                         fmt(res.raw(family, n, "jax-dense", "grad_logdet")),
                         fmt(res.raw(family, n, "jax-dense", "selinv"))])
    if not rows:
        return ""
    return "\n".join([
        "## The log-determinant's gradient and selected inversion against factorization", "",
        "Median ms. Factorization: new values (corvane: `cholesky.logdet`). Gradient: "
        "`jax.grad(cholesky.logdet)` with new values (one factorization and the selected "
        "inversion). Selected inversion: `cholesky.selinv` on a cached factor (the block "
        "recurrence over the supernodes); the scalar recurrence (`selinv_f64`) on a newly "
        "cached factor, with the simplicial copy it makes first. Dense: the gradient of "
        "`jnp.linalg.slogdet` and `jnp.linalg.inv`. `bench/selinv_bench.py` "
        "(`results/selinv.md`) times the same in one process, alternately.", "",
        table(["matrix", "n", "CHOLMOD direct factorize", "corvane factorize",
               "grad(logdet)", "÷ factorize", "selinv (block)", "÷ factorize",
               "selinv (scalar)", "÷ factorize", "dense grad", "dense inverse"], rows), ""])


def memory_section(res: Results):
    parts = ["## Peak memory", "",
             "Peak resident memory (MB, `ru_maxrss`) of each process: one system on one matrix "
             "running every op of its row above. corvane's figure includes JAX and the factors "
             "its caches keep (up to 8 per pattern for CHOLMOD, 32 for KLU and UMFPACK)."
             + (f" A process's peak starts from that of the suite process that forks it "
                f"({res.meta['launcher_maxrss_mb']:.0f} MB), so no figure is below it."
                if res.meta.get("launcher_maxrss_mb") else ""), ""]
    for family in FAMILY:
        sizes = res.sizes(family)
        if not sizes:
            continue
        systems = [s for s in LABEL if any(res.job(family, n, s) for n in sizes)]
        rows = []
        for n in sizes:
            cells = []
            for s in systems:
                j = res.job(family, n, s)
                cells.append("–" if not j or j["maxrss_mb"] is None else f"{j['maxrss_mb']:.0f}")
            rows.append([n] + cells)
        parts += [f"### {FAMILY[family]}", "", table(["n"] + [LABEL[s] for s in systems], rows), ""]
    return "\n".join(parts)


def status_section(res: Results):
    rows = [[LABEL[j["system"]], j["family"], j["n"], j["env"], j["status"]]
            for j in res.jobs if j["status"] != "ok"]
    if not rows:
        return ""
    return "\n".join(["## Not measured", "",
                      table(["system", "matrix", "n", "environment", "why"], rows), ""])


def header_section(res: Results):
    m = res.meta
    loads = [j["load_1min"] for j in res.jobs if j["load_1min"] is not None]
    v = m["versions"]
    vers = ", ".join(f"{k} {val}" for k, val in v.items() if val)
    s = m["settings"]
    end = m.get("load_at_end")
    span = (f"{m['wall_s'] / 60:.1f} min end to end" if m.get("complete") else
            f"**interrupted after {m['wall_s'] / 60:.1f} min: partial results**")
    load = (f"1-minute load average: {m['load_at_start'][0]:.2f} at the start, "
            + (f"{end[0]:.2f} at the end, " if end else "")
            + f"{sum(loads) / max(len(loads), 1):.2f} on average and "
            f"{max(loads, default=0):.2f} at most when a process started")
    return "\n".join([
        "# corvane benchmark suite results", "",
        f"Run {m['started']} ({m['mode']} mode), {span}. "
        f"Machine: {m['machine']['cpu']}, {m['machine']['cores']} cores, "
        f"{m['machine']['memory_gb']} GB. {load}. On a shared, loaded machine the figures "
        "are noisy; multi-threaded libraries suffer most.", "",
        f"Versions: {vers}.", "",
        "Method: one process per system and matrix, one after another, all reading the same "
        "matrix files. Each figure is the median wall time of repeated calls after one "
        f"warm-up call (as many as fit {s['budget_ms']:.0f} ms, at least 3, at most "
        f"{s['max_reps']}; a call slower than {s['single_ms'] / 1e3:.0f} s is timed once). "
        "corvane runs through `jax.jit` on device-resident inputs, compiled beforehand; "
        "every system's answers are checked against their matrix (a wrong one fails the "
        "process). The floor is our C++ program calling the same SuiteSparse library directly "
        "with corvane's settings (bench/*_direct_bench.cc), CHOLMOD's OpenMP regions "
        "included: both run them on the calling thread rather than in Debian's teams of "
        "4 threads (README, Development)."
        + (f" From n = {s['rounds_min_n']} up, corvane and its floor run {s['rounds']} "
           "times each, alternately, and each of their figures is the median of those "
           "rounds' medians: one slow spell of the machine then moves no ratio."
           if s.get("rounds", 1) > 1 else ""), "",
        "Ops: *new pattern* = symbolic analysis + factorization + 1-RHS solve (corvane: "
        "after `corvane_cpp.clear_cache()`); *new values* = the pattern is known, values are "
        "new: factorization + 1-RHS solve, with corvane's numeric cache set to one factor so "
        "that each value set replaces the last (KLU then refactorizes, as the direct program "
        "does); *new values, room in cache* (KLU) = the same with room for every value set, "
        "as under the default cache size, where KLU factorizes afresh (the floor: "
        "`klu_factor`); *same values* = the values of the cached factor "
        "again, through the same values-taking `solve` (a cache hit; the floor is a solve with "
        "the kept factor); *kept factor* = `CholeskyFactor.solve` / `LUFactor.solve` and the "
        "peers' factor objects; *8 value sets* = `jax.vmap` over eight new value sets (the "
        "batched handler), against eight factorizations + solves one after another. "
        f"{NO_REUSE} marks a peer that reuses nothing for new values: its new-pattern figure. "
        "pypardiso reuses its factor when it is given the same matrix again (its figures "
        "are in the same-values rows). Ratios in brackets: peer time ÷ corvane time. "
        "On a loaded machine a multi-threaded library can stall for a scheduler slice "
        "waiting for its second thread (tens of ms even at n = 100: SciPy's multi-column "
        "SuperLU solves, dense JAX); the medians show such stalls as they happened.", ""])


def complex_section():
    """The suite's matrices are real; the complex rows have their own bench."""
    return "\n".join([
        "## Complex values", "",
        "The suite's matrices are real. corvane's complex rows (KLU over `klu_z_*`, UMFPACK "
        "over `umfpack_zi_*`) against the same libraries' complex routines called directly, "
        "SciPy's `splu`, and a real matrix's complex right-hand side (one real factorization) "
        "against the complex rows: `bench/complex_values.py` "
        "([complex_values.md](complex_values.md)).", ""])


def render_markdown(res: Results):
    parts = [header_section(res), "## Headline", "", headline(res), ""]
    for family, corvane, floor in COMPARISONS:
        if res.sizes(family):
            parts += [f"## {FAMILY[family]} — {LABEL[corvane]}", "", "Median ms.", "",
                      comparison_table(res, family, corvane, floor), ""]
    parts += [complex_section(), selinv_section(res), threads_section(res), overhead_section(res),
              memory_section(res), status_section(res)]
    return "\n".join(p for p in parts if p is not None)


# --------------------------------------------------------------------------- plots

NEW_VALUES = ("refactor", "factorization + 1-RHS solve, new values")
ONE_RHS = ("kept1", "1-RHS solve reusing the factor")
STYLE = {
    "direct-cholmod": ("black", "o", "-"), "direct-klu": ("black", "o", "-"),
    "direct-umfpack": ("dimgray", "s", "-"),
    "corvane-cholmod": ("tab:red", "o", "-"), "corvane-klu": ("tab:red", "o", "-"),
    "corvane-umfpack": ("tab:orange", "s", "-"),
    "scipy-spsolve": ("tab:blue", "v", "--"), "scipy-splu": ("tab:blue", "^", "-"),
    "scipy-factorized": ("tab:cyan", "<", ":"), "scipy-splu-spd": ("tab:purple", ">", "-"),
    "sksparse": ("tab:green", "D", "-"), "pypardiso": ("tab:brown", "P", "-"),
    "jax-dense": ("tab:gray", "x", "--"),
}


def plot_family(ax, res: Results, family, row, title):
    systems = [s for s in LABEL if any(res.job(family, n, s) for n in res.sizes(family))]
    for system in systems:
        use = row
        if row == "kept1" and system == "pypardiso":
            use = "warm1"
        points = [(n, res.figure(family, n, system, use)[0]) for n in res.sizes(family)]
        points = [(n, ms) for n, ms in points if ms is not None]
        if not points:
            continue
        color, marker, line = STYLE[system]
        ax.plot(*zip(*points), marker=marker, linestyle=line, color=color, label=LABEL[system],
                markersize=4, linewidth=1.2)
        if row == "kept1" and system.startswith("corvane-"):
            warm = [(n, res.raw(family, n, system, "warm1")) for n in res.sizes(family)]
            warm = [(n, ms) for n, ms in warm if ms is not None]
            if warm:
                ax.plot(*zip(*warm), marker=marker, linestyle=":", color=color, markersize=3,
                        linewidth=1, label=LABEL[system] + " (same values)")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("n")
    ax.set_ylabel("ms")
    ax.set_title(title, fontsize=9)
    ax.grid(True, which="both", alpha=0.3)


def plots(res: Results, out: Path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    written = []
    if res.sizes("lap2d"):
        fig, axes = plt.subplots(1, 2, figsize=(12, 4.8))
        for ax, (row, what) in zip(axes, (NEW_VALUES, ONE_RHS)):
            plot_family(ax, res, "lap2d", row, f"2D Laplacian: {what}")
        handles, labels = axes[0].get_legend_handles_labels()
        more = [(h, l) for h, l in zip(*axes[1].get_legend_handles_labels()) if l not in labels]
        fig.legend(handles + [h for h, _ in more], labels + [l for _, l in more],
                   loc="center right", fontsize=8)
        fig.tight_layout(rect=(0, 0, 0.8, 1))
        fig.savefig(out / "time_vs_n.png", dpi=110)
        plt.close(fig)
        written.append("time_vs_n.png")

    families = [f for f in FAMILY if res.sizes(f)]
    if families:
        fig, axes = plt.subplots(len(families), 2, figsize=(12, 4 * len(families)), squeeze=False)
        for i, family in enumerate(families):
            for j, (row, what) in enumerate((NEW_VALUES, ONE_RHS)):
                plot_family(axes[i][j], res, family, row, f"{FAMILY[family]}: {what}")
            axes[i][1].legend(fontsize=7, loc="center left", bbox_to_anchor=(1.01, 0.5))
        fig.tight_layout()
        fig.savefig(out / "time_vs_n_families.png", dpi=90)
        plt.close(fig)
        written.append("time_vs_n_families.png")

    panels = [(f, [s for s in LABEL if any(res.job(f, n, s) for n in res.sizes(f))])
              for f in ("lap2d", "convdiff") if res.sizes(f)]
    if panels:
        fig, axes = plt.subplots(1, len(panels), figsize=(6 * len(panels), 4.5), squeeze=False)
        for ax, (family, systems) in zip(axes[0], panels):
            small = [n for n in res.sizes(family) if n <= 11_000]
            for system in systems:
                rows = [("kept1", "")]
                if system == "pypardiso":
                    rows = [("warm1", "")]
                elif system.startswith("corvane-"):
                    rows = [("warm1", " (same values)"), ("kept1", " (kept factor)")]
                for row, suffix in rows:
                    pts = [(n, res.figure(family, n, system, row)[0]) for n in small]
                    pts = [(n, ms * 1e3) for n, ms in pts if ms is not None]
                    if pts:
                        color, marker, line = STYLE[system]
                        ax.plot(*zip(*pts), marker=marker, color=color, markersize=4,
                                linestyle=":" if row == "kept1" and suffix else line,
                                label=LABEL[system] + suffix)
            dispatch = [res.raw(family, n, s, "jit_dispatch") for n in small for s in systems]
            dispatch = [d for d in dispatch if d is not None]
            if dispatch:
                ax.axhline(dispatch[0] * 1e3, color="k", linestyle=":", linewidth=1,
                           label="jit dispatch of x + 1")
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_xlabel("n")
            ax.set_ylabel("µs per call")
            ax.set_title(f"{FAMILY[family]}: 1-RHS solve, factor reused", fontsize=9)
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=7)
        fig.tight_layout()
        fig.savefig(out / "overhead_small_n.png", dpi=100)
        plt.close(fig)
        written.append("overhead_small_n.png")
    return written


# --------------------------------------------------------------------------- output

README_START = "<!-- perf:start -->"
README_END = "<!-- perf:end -->"


def mean_load(res: Results):
    loads = [j["load_1min"] for j in res.jobs if j["load_1min"] is not None]
    return sum(loads) / max(len(loads), 1)


def readme_block(res: Results):
    m = res.meta
    return "\n".join([
        README_START,
        f"Figures from one full run ({m['started'][:10]}, {m['machine']['cores']} cores, "
        f"1-minute load average {mean_load(res):.1f} over the run: a shared machine, so "
        "noisy); every figure and the method are in "
        "[bench/results/RESULTS.md](bench/results/RESULTS.md).", "",
        "![time against n on 2D Laplacians](bench/results/time_vs_n.png)", "",
        headline(res), README_END])


def render(data, out: Path, readme: Path | None = None):
    res = Results(data)
    (out / "RESULTS.md").write_text(render_markdown(res))
    try:
        written = plots(res, out)
    except ImportError:
        written = []
        print("matplotlib is not installed: no plots")
    if readme is not None and readme.exists():
        text = readme.read_text()
        if README_START in text and README_END in text:
            before, rest = text.split(README_START, 1)
            after = rest.split(README_END, 1)[1]
            readme.write_text(before + readme_block(res) + after)
    return written


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results", type=Path, nargs="?",
                        default=Path(__file__).resolve().parent / "results" / "results.json")
    parser.add_argument("--readme", action="store_true",
                        help="also refresh README.md's performance figures")
    args = parser.parse_args()
    data = json.loads(args.results.read_text())
    readme = Path(__file__).resolve().parent.parent / "README.md" if args.readme else None
    render(data, args.results.parent, readme)


if __name__ == "__main__":
    main()
