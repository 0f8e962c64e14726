// Every wait in the browser tests ends, and says what it waited for when it
// runs out: a browser, a driver or a child that stops answering fails the
// test with that reason instead of hanging it until CTest's time-out.

// Resolves or rejects as `work` (a promise) does, or rejects after `ms`
// milliseconds with "WHAT: no answer within MS ms". The work itself is not
// stopped; `onExpiry` may end whatever it waits on.
export function withDeadline(work, ms, what, onExpiry = () => {}) {
  let timer;
  const expired = new Promise((resolve, reject) => {
    timer = setTimeout(() => {
      onExpiry();
      reject(new Error(`${what}: no answer within ${ms} ms`));
    }, ms);
  });
  return Promise.race([work, expired]).finally(() => clearTimeout(timer));
}

// Ends a child process: SIGTERM, then SIGKILL when it has not exited within
// `ms`; resolves once it has exited.
export async function endChild(child, ms = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), ms);
  await exited;
  clearTimeout(timer);
}
