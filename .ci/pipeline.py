#!/usr/bin/env python3
"""What .ci/run reads of the pipeline, and its closing table.

usage: pipeline.py images EXPANDED [VARIABLE=VALUE...]
       pipeline.py caches EXPANDED
       pipeline.py variable EXPANDED NAME
       pipeline.py timeout PIPELINE
       pipeline.py named JOBS NAME...
       pipeline.py report RESULTS JOBS ARTIFACTS [NAME...]
       pipeline.py tell RESULTS
       pipeline.py outcomes RESULTS JOBS

PIPELINE is .gitlab-ci.yml, EXPANDED the same as gitlab-ci-local expands
it (--preview), which drops the time limits, or as it is, whose jobs'
extends: are then merged in as GitLab merges them;
JOBS the jobs as it lists them (--list-json), RESULTS the lines that
.ci/job.py added for each job that ran.

images: a line for each image that the jobs name, each matrix row with
its own variables and those given: the image, then the words for
.ci/install of every job that names it, BASE_PACKAGES and the job's
PACKAGES.

caches: a line for each cache that the jobs take, each matrix row with
its own variables: its name as gitlab-ci-local names its volume, after
the project's and before the digest of the files of its key, where it
has them; a variable that is not the file's stands as *.

variable: the value of the file's variable NAME.

timeout: the jobs' time limit, in seconds: the default's. gitlab-ci-local
keeps none, so .ci/job.py keeps it here, and gets it alike in every job:
a job that sets its own fails here, named.

named: a line for each job that the rules make of those that each NAME
names, a job's or a matrix's, which names each of its rows; a NAME that
names no job, or none that the rules make, fails, saying so.

report: a table of the jobs named, or of all: each one's result, wall,
CPU and install time, the size of the cache it took and of its
artifacts, each in a folder of ARTIFACTS by the name of the job's files,
and skipped cases; then the jobs that the file's rules did not make, as
the runners cannot serve them; the wall time of the run, the CPU time of
its jobs, and the jobs of its critical path, from the last to end back
through the need that each waited for last.

outcomes: a line for each job, its fields apart by tabs: the name that
gitlab-ci-local gives its files, the job's name, and passed, FAILED, or
- where it did not run.

tell: a line for each job as it ends, as RESULTS grows, until it is
stopped.
"""

import base64
import json
import os
import re
import stat
import sys
import time

# Keys of the expanded file that are not jobs.
GLOBAL = {"default", "variables", "stages", "workflow", "include", "image",
          "services", "cache", "before_script", "after_script"}
UNITS = {"s": 1, "sec": 1, "second": 1, "seconds": 1, "m": 60, "min": 60,
         "minute": 60, "minutes": 60, "h": 3600, "hour": 3600,
         "hours": 3600}


def jobs(expanded):
    return {name: job for name, job in expanded.items()
            if name not in GLOBAL and not name.startswith(".") and
            isinstance(job, dict)}


def extended(pipeline):
    """The file with each job's extends: merged in, as GitLab merges them:
    each template in turn, then the job's own keys, a hash key by key, any
    other value in its place."""
    def merged(base, over):
        both = dict(base)
        for key, value in over.items():
            both[key] = (merged(both[key], value)
                         if isinstance(value, dict) and
                         isinstance(both.get(key), dict) else value)
        return both

    def whole(job):
        templates = job.get("extends") or []
        found = {}
        for template in ([templates] if isinstance(templates, str)
                         else templates):
            found = merged(found, whole(pipeline[template]))
        return merged(found, {key: value for key, value in job.items()
                              if key != "extends"})

    return {name: whole(value) if isinstance(value, dict) and
            name not in GLOBAL else value
            for name, value in pipeline.items()}


def rows(job):
    """Each matrix row's variables, or one row of none."""
    found = []
    for entry in (job.get("parallel") or {}).get("matrix", []) or [{}]:
        combos = [{}]
        for key, values in entry.items():
            values = values if isinstance(values, list) else [values]
            combos = [dict(combo, **{key: str(value)}) for combo in combos
                      for value in values]
        found += combos
    return found or [{}]


def substituted(text, variables):
    return re.sub(r"\$\{?(\w+)\}?",
                  lambda match: variables.get(match[1], match[0]), text)


def job_rows(expanded, given=None):
    """Each job, once for each of its matrix rows, with the variables that
    it sees there: the file's, the job's, those given, then the row's."""
    base = expanded.get("variables", {})
    for job in jobs(expanded).values():
        variables = {**base, **(job.get("variables") or {}), **(given or {})}
        for row in rows(job):
            yield job, {**variables, **row}


def images(expanded, given):
    """Each image that the jobs name, with the words of what its jobs
    install."""
    found = {}
    default = (expanded.get("default") or {}).get("image")
    for job, values in job_rows(expanded, given):
        image = job.get("image", default)
        if isinstance(image, dict):
            image = image.get("name")
        if not image:
            continue
        words = found.setdefault(substituted(str(image), values), [])
        for name in ("BASE_PACKAGES", "PACKAGES"):
            words += substituted(str(values.get(name, "")), values).split()
    return {image: list(dict.fromkeys(words))
            for image, words in found.items()}


def caches(expanded):
    """The name of each cache that the jobs take, by its key and its place
    in the job's list, as gitlab-ci-local names its volume."""
    found = []
    default = (expanded.get("default") or {}).get("cache")
    for job, values in job_rows(expanded):
        listed = job.get("cache", default) or []
        for place, cache in enumerate(
                listed if isinstance(listed, list) else [listed]):
            key = cache.get("key")
            if isinstance(key, dict):
                key = f"{place}_" + (key.get("prefix") or "_".join(
                    str(path).split(".")[0] for path in key["files"]))
            name = substituted(str(key or "default"), values)
            found.append(re.sub(r"\$\{?\w+\}?", "*", name))
    return list(dict.fromkeys(found))


def seconds(text):
    total = 0
    for count, unit in re.findall(r"(\d+)\s*([a-z]*)", str(text)):
        total += int(count) * UNITS.get(unit or "s", 0)
    return total


def timeout(pipeline):
    """The one time limit of every job: the default's."""
    default = (pipeline.get("default") or {}).get("timeout")
    own = [name for name, job in jobs(pipeline).items() if "timeout" in job]
    if own:
        raise SystemExit(f"pipeline.py: jobs {', '.join(own)} set a time "
                         f"limit of their own; every job takes the "
                         f"default's (HACKING.md#jobs)")
    if not default or not seconds(default):
        raise SystemExit("pipeline.py: .gitlab-ci.yml gives no default "
                         "timeout")
    return seconds(default)


def results_of(results):
    """Each job's line of RESULTS, by its name."""
    ran = {}
    with open(results) as lines:
        for line in lines:
            entry = json.loads(line)
            ran[entry["job"]] = entry
    return ran


def file_name(job):
    """The name of a job's files, as gitlab-ci-local makes it."""
    return re.sub(r"[^\w-]+", lambda match: base64.urlsafe_b64encode(
        match[0].encode()).decode().rstrip("="), job)


def made(listed):
    """The jobs that the rules make, of those that the file lists."""
    return [job for job in listed if job.get("when") != "never"]


def named(listed, names):
    """The jobs that the rules make of those that names name, by their
    names; SystemExit, saying why, for a name that names none."""
    jobs = [job["name"] for job in made(listed)]
    chosen = []
    for name in names:
        # A matrix's name stands for each of its rows.
        rows = [job for job in jobs
                if job == name or job.startswith(name + ": [")]
        if not rows:
            if any(job["name"] == name or job["name"].startswith(name + ": [")
                   for job in listed):
                raise SystemExit(f".ci/run: the rules make no job of "
                                 f"'{name}', as the runners cannot serve it")
            raise SystemExit(f".ci/run: there is no job named '{name}'; the "
                             f"jobs are:\n" +
                             "".join(f"  {job}\n" for job in jobs))
        chosen += [job for job in rows if job not in chosen]
    return chosen


def outcomes(results, listed):
    ran = results_of(results)
    for job in made(listed):
        entry = ran.get(job["name"])
        outcome = ("-" if entry is None else
                   "passed" if entry["passed"] else "FAILED")
        print(f"{file_name(job['name'])}\t{job['name']}\t{outcome}")


def size(folder):
    """The bytes of the files in folder and below it, as they are: one
    that goes meanwhile, as another job prunes a cache, counts for none."""
    total = 0
    for top, _, names in os.walk(folder):
        for name in names:
            try:
                found = os.lstat(os.path.join(top, name))
            except FileNotFoundError:
                continue
            if not stat.S_ISLNK(found.st_mode):
                total += found.st_size
    return total


def report(results, listed, artifacts, names):
    ran = results_of(results)
    jobs = made(listed)
    # A job without needs waits for the jobs of the stages before its own.
    order = [".pre", "build", "test", "deploy", ".post"]
    rank = {job["name"]: order.index(job.get("stage", "test"))
            for job in jobs}
    needs = {job["name"]: [need["job"] for need in job["needs"]]
             if job.get("needs") is not None else
             [other for other in rank if rank[other] < rank[job["name"]]]
             for job in jobs}
    names = [name for name in names or needs if name in needs]
    print("| job | result | wall s | CPU s | install s | cache MB | "
          "artifacts MB | skipped |")
    print("| --- | --- | ---: | ---: | ---: | ---: | ---: | --- |")
    for name in names:
        entry = ran.get(name)
        if entry is None:
            print(f"| {name} | not run | - | - | - | - | - | - |")
            continue
        skipped = entry["skipped"]
        shown = "-" if skipped is None else ", ".join(skipped) or "none"
        install, cache = entry.get("install"), entry.get("cache")
        print(f"| {name} | {'passed' if entry['passed'] else 'FAILED'} | "
              f"{entry['wall']:.0f} | {entry['cpu']:.0f} | "
              f"{'-' if install is None else f'{install:.0f}'} | "
              f"{'-' if cache is None else f'{cache / 1e6:.1f}'} | "
              f"{size(os.path.join(artifacts, file_name(name))) / 1e6:.1f}"
              f" | {shown} |")
    unmade = [job["name"] for job in listed if job not in jobs]
    if unmade:
        print(f"not made, as the runners cannot serve them: "
              f"{', '.join(unmade)}")
    if not ran:
        return
    first = min(entry["started"] for entry in ran.values())
    last = max(ran.values(), key=lambda entry: entry["ended"])
    cpu = sum(entry["cpu"] for entry in ran.values())
    print(f"the run: {last['ended'] - first:.0f} s of wall time, "
          f"{cpu:.0f} s of CPU time in its jobs")
    path = [last["job"]]
    while True:
        # A matrix job's need names all its rows.
        waited = [ran[name] for name in ran for need in needs.get(
            path[-1], []) if name == need or name.startswith(need + ": [")]
        if not waited:
            break
        path.append(max(waited, key=lambda entry: entry["ended"])["job"])
    print(f"critical path: {' <- '.join(path)}")


def tell(results):
    """Follows RESULTS, a line for each job as it ends, until stopped."""
    with open(results, "rb") as lines:
        line = b""
        while True:
            line += lines.readline()
            if not line.endswith(b"\n"):
                time.sleep(0.5)
                continue
            job, line = json.loads(line), b""
            print(f"job {job['job']}: "
                  f"{'passed' if job['passed'] else 'FAILED'} in "
                  f"{job['wall']:.0f} s", flush=True)


def main(argv):
    if len(argv) == 2 and argv[0] == "tell":
        try:
            tell(argv[1])
        except KeyboardInterrupt:
            pass
        return 0
    if len(argv) >= 2 and argv[0] in ("images", "caches", "variable",
                                      "timeout"):
        # Only these read YAML, which the report needs none of.
        import yaml
        with open(argv[1]) as file:
            expanded = extended(yaml.safe_load(file))
        if argv[0] == "images":
            given = dict(pair.split("=", 1) for pair in argv[2:])
            for image, words in images(expanded, given).items():
                print(" ".join([image, *words]))
        elif argv[0] == "caches":
            print("\n".join(caches(expanded)))
        elif argv[0] == "variable":
            print(expanded.get("variables", {}).get(argv[2], ""))
        else:
            print(timeout(expanded))
        return 0
    if len(argv) >= 3 and argv[0] == "named":
        with open(argv[1]) as file:
            print("\n".join(named(json.load(file), argv[2:])))
        return 0
    if len(argv) == 3 and argv[0] == "outcomes":
        with open(argv[2]) as file:
            outcomes(argv[1], json.load(file))
        return 0
    if len(argv) >= 4 and argv[0] == "report":
        with open(argv[2]) as file:
            listed = json.load(file)
        report(argv[1], listed, argv[3], argv[4:])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
