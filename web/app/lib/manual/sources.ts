// The text of every section, by slug.
import { colophon, errorMessages, glossary, recordOfRevisions } from './sources/back'
import { aboutThisManual, notation, theFirstSession, theInstallation } from './sources/front'
import { records, theBoard, theCabinet, threadsAndPins, workingTogether } from './sources/parts-a'
import { aHostWithNoScreen, custodyOfRecords, datesAndEvents, findingThings, whenSomethingIsWrong } from './sources/parts-b'

export const SOURCES: Record<string, string> = {
  'about-this-manual': aboutThisManual,
  notation,
  'the-installation': theInstallation,
  'the-first-session': theFirstSession,
  'the-cabinet': theCabinet,
  'the-board': theBoard,
  records,
  'threads-and-pins': threadsAndPins,
  'working-together': workingTogether,
  'dates-and-events': datesAndEvents,
  'finding-things': findingThings,
  'custody-of-records': custodyOfRecords,
  'when-something-is-wrong': whenSomethingIsWrong,
  'a-host-with-no-screen': aHostWithNoScreen,
  glossary,
  'error-messages': errorMessages,
  'record-of-revisions': recordOfRevisions,
  colophon,
}
