/** The four digits of a 24-hour clock at a moment, local time. */
export const clockDigits = (now: number) => {
  const d = new Date(now)
  return `${String(d.getHours()).padStart(2, '0')}${String(d.getMinutes()).padStart(2, '0')}`
}
