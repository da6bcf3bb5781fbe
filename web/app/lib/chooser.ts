// What the office chooser shows for the register and the new-office form.
import type { LocationReport, OfficeListEntry } from './offices'
import { cabinetPatternFor, wallShadeFor, type CabinetPattern } from './shades'

export const CHOOSER_INTRO =
  'An office is a directory of records and two offices share nothing. The host serves one office at a time. When it closes one, every device using it loses its connection.'
export const REMOVE_NOTE =
  'Remove takes an office off this list and leaves its directory where it is. To delete the records, delete the directory in the file manager.'
export const SWITCHING_LINE = 'Closing the office. The host stops, then starts again.'
export const LOCATION_ADVICE =
  'Choose a location for the new office on a disk nothing syncs. Dropbox, OneDrive, Google Drive and iCloud Drive copy files while Vantry writes them and corrupt the boards.'
export const NEW_OFFICE_TITLE = 'New office'
export const WHERE_TITLE = 'Where does this office go?'
export const NAME_EXAMPLE = 'Riverside Tenants Union'
export const NO_LOCATION = 'No location chosen'

export type DoorState = 'NOT THERE' | 'UNREADABLE' | 'OPEN' | 'CLOSED'
export type DoorAction = 'enter' | 'open' | 'locate' | 'remove'

export function statusLine(error: string | null, switching: boolean, count: number): string {
  if (error) return error
  if (switching) return SWITCHING_LINE
  return `${count} registered. The host opens one at a time.`
}

export function isOpen(entry: OfficeListEntry, openId: string | null): boolean {
  return openId !== null && entry.id === openId
}

export function doorState(entry: OfficeListEntry, openId: string | null): DoorState {
  if (entry.missing) return 'NOT THERE'
  if (entry.problem) return 'UNREADABLE'
  return isOpen(entry, openId) ? 'OPEN' : 'CLOSED'
}

export function doorDetail(entry: OfficeListEntry): string {
  if (entry.problem) return entry.problem
  if (entry.missing) return `${entry.path} is not there. Reconnect the drive, or locate it again.`
  if (entry.syncWarning) {
    return `This office is in ${entry.syncWarning}. Its sync client copies files while Vantry writes them and corrupts the boards. Move the office to a disk nothing syncs.`
  }
  return entry.path
}

/** The door's buttons in the order they stand. */
export function doorActions(entry: OfficeListEntry, openId: string | null): DoorAction[] {
  const state = doorState(entry, openId)
  const actions: DoorAction[] = []
  if (isOpen(entry, openId)) actions.push('enter')
  else if (state === 'CLOSED') actions.push('open')
  if (state === 'NOT THERE' || state === 'UNREADABLE') actions.push('locate')
  if (!isOpen(entry, openId)) actions.push('remove')
  return actions
}

/** Swatches and patterns are for offices that are there and readable. */
export function looksDisabled(entry: OfficeListEntry): boolean {
  return entry.missing || !!entry.problem
}

export function markedShade(entry: OfficeListEntry): string {
  return wallShadeFor(entry.id, entry.shade).id
}

export function markedPattern(entry: OfficeListEntry): CabinetPattern {
  return cabinetPatternFor(entry.cabinet)
}

export function reportLine(report: LocationReport): string {
  if (report.nestedIn) return `That location overlaps the office at ${report.nestedIn}. An office cannot hold another one.`
  if (report.isOffice) return `${report.path} is already an office. Locate it instead.`
  if (report.notEmpty) return `${report.path} already holds files. Pick a name nothing else uses.`
  if (report.syncWarning) {
    return `${report.path} is in ${report.syncWarning}. Its sync client will corrupt the records. Continue only if you know nothing syncs this directory.`
  }
  return report.path
}

/** A sync warning only warns; an overlap, an office or files already there refuse. */
export function reportBlocks(report: LocationReport | null): boolean {
  return !!report && (!!report.nestedIn || report.isOffice || report.notEmpty)
}

export interface NewOfficeForm {
  name: string
  location: string | null
  report: LocationReport | null
}

export function canCreate(form: NewOfficeForm, switching: boolean): boolean {
  return form.name.trim() !== '' && !!form.location && !switching && !reportBlocks(form.report)
}
