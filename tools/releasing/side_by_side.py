"""Steps of the release that need nothing of each other, run at once."""
import concurrent.futures


def side_by_side(steps):
    """Runs every step (a function of no arguments) in a thread of its own,
    all at once, and gives their results in order once each has ended. A
    failure is raised only then, the first in the steps' order, so that no
    step is cut short half-way."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(steps)) as pool:
        running = [pool.submit(step) for step in steps]
        concurrent.futures.wait(running)
    return [step.result() for step in running]
