// One issue shown at a time, at most three waiting; a dismissed issue stays quiet for five minutes.
import { ref } from 'vue'

export const DISMISSAL_WINDOW_MS = 300000
const QUEUE_LIMIT = 3

export function useIssueQueue(now = () => Date.now()) {
  const currentIssue = ref(null)
  const queuedIssues = ref([])
  const dismissedAt = new Map()

  function advance() {
    const [next, ...rest] = queuedIssues.value
    currentIssue.value = next ?? null
    queuedIssues.value = rest
  }

  function presentIssue(issue, force = false) {
    const current = currentIssue.value
    if (current && current.fingerprint === issue.fingerprint) {
      currentIssue.value = issue
      return false
    }
    if (queuedIssues.value.some((queued) => queued.fingerprint === issue.fingerprint)) return false
    const dismissed = dismissedAt.get(issue.fingerprint)
    if (!force && dismissed !== undefined && now() - dismissed < DISMISSAL_WINDOW_MS) return false
    if (current && issue.blocking && !current.blocking) {
      const rest = queuedIssues.value.filter((queued) => queued.fingerprint !== current.fingerprint)
      queuedIssues.value = [current, ...rest].slice(0, QUEUE_LIMIT)
      currentIssue.value = issue
      return true
    }
    if (current) queuedIssues.value = [...queuedIssues.value, issue].slice(-QUEUE_LIMIT)
    else currentIssue.value = issue
    return true
  }

  function dismissIssue() {
    if (currentIssue.value) dismissedAt.set(currentIssue.value.fingerprint, now())
    advance()
  }

  function completeIssue() {
    advance()
  }

  function resolveIssue(kind, spaceID) {
    const matches = (issue) => issue.kind === kind && (spaceID === undefined || issue.spaceID === spaceID)
    queuedIssues.value = queuedIssues.value.filter((issue) => !matches(issue))
    if (currentIssue.value && matches(currentIssue.value)) advance()
  }

  function keepIssuesForSpace(spaceID) {
    const foreign = (issue) => issue.spaceID !== undefined && issue.spaceID !== spaceID
    queuedIssues.value = queuedIssues.value.filter((issue) => !foreign(issue))
    if (currentIssue.value && foreign(currentIssue.value)) advance()
  }

  function clearIssues() {
    currentIssue.value = null
    queuedIssues.value = []
  }

  return { currentIssue, queuedIssues, presentIssue, dismissIssue, completeIssue, resolveIssue, keepIssuesForSpace, clearIssues }
}
