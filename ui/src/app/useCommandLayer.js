// The machinery every flow uses: the working line, the one global notice, the last error's texts
// and the hand-over of failures to the issue queue.
import { computed, ref } from 'vue'
import { errorText } from '../bridge.js'
import { classifyError, DEFAULT_FAILURE, friendlyError, redactError } from './errors.js'

export const NOTICE_LIFETIME_MS = 6000

// ctx: translate, raiseIssue (kind, context, force)
export function useCommandLayer(ctx) {
  const workingLine = ref('')
  const notice = ref('')
  const errorMessage = ref('')
  const errorDetail = ref('')
  const isWorking = computed(() => workingLine.value !== '')

  async function withTask(label, work) {
    workingLine.value = label
    try {
      return await work()
    } finally {
      if (workingLine.value === label) workingLine.value = ''
    }
  }

  function withOptionalTask(label, interactive, work) {
    return interactive ? withTask(label, work) : work()
  }

  let noticeTimer = null
  function cancelNoticeTimer() {
    if (noticeTimer !== null) clearTimeout(noticeTimer)
    noticeTimer = null
  }
  // Every setting restarts the clock, also when the same text is set again.
  function setNotice(text) {
    const value = text ?? ''
    notice.value = value
    cancelNoticeTimer()
    if (!value) return
    noticeTimer = setTimeout(() => {
      noticeTimer = null
      if (notice.value === value) notice.value = ''
    }, NOTICE_LIFETIME_MS)
  }

  function clearError() {
    errorMessage.value = ''
    errorDetail.value = ''
  }

  function setErrorWithoutIssue(error) {
    errorMessage.value = ctx.translate(friendlyError(error))
    errorDetail.value = redactError(error)
  }

  function handleError(error, fallback = DEFAULT_FAILURE, kind, context = {}) {
    errorMessage.value = ctx.translate(fallback === DEFAULT_FAILURE ? friendlyError(error) : fallback)
    errorDetail.value = redactError(error)
    const fingerprintDetail = context.fingerprintDetail ?? errorText(error).toLowerCase().slice(0, 100)
    ctx.raiseIssue(kind ?? classifyError(error), { ...context, detail: errorDetail.value, fingerprintDetail }, false)
  }

  return {
    workingLine, notice, errorMessage, errorDetail, isWorking,
    withTask, withOptionalTask, setNotice, cancelNoticeTimer, clearError, setErrorWithoutIssue, handleError,
  }
}
