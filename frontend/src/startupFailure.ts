/** Text the page shows in place of its content when start-up or a view fails. */
export const STARTUP_FAILURE_PREFIX = 'Brimal 启动失败: '

/**
 * The view framework's error handler: replaces the content of the element
 * `app` with the failure text and writes the error to the console. The two
 * window listeners in index.html do the same for uncaught errors and
 * unhandled rejections.
 */
export function showStartupFailure(error: unknown): void {
  const root = document.getElementById('app')
  if (root) root.textContent = STARTUP_FAILURE_PREFIX + String(error)
  console.error(error)
}
