// The App's context object. In development and tests it is wrapped so that reading an operation
// the App never provided throws instead of yielding undefined: a misspelt name would otherwise
// turn `ctx.name?.()` into a silent no-op.
const OPERATION_NAME = /^[a-z][A-Za-z0-9]*$/
// Names that Vue, promises and JSON probe on any object they are handed.
const PROBED = new Set(['then', 'toJSON', 'constructor'])

export function strictContext(target, strict = import.meta.env?.DEV ?? false) {
  if (!strict) return target
  return new Proxy(target, {
    get(object, key, receiver) {
      if (typeof key === 'string' && OPERATION_NAME.test(key) && !PROBED.has(key) && !(key in object)) {
        throw new Error(`App context has no operation "${key}"`)
      }
      return Reflect.get(object, key, receiver)
    },
  })
}
