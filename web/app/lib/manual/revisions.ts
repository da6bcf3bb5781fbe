// The manual's issues, newest first; the record of revisions prints them.
export interface ManualRevision {
  rev: string
  date: string
  changes: string
}

export const MANUAL_REVISIONS: readonly ManualRevision[] = [
  { rev: '1.7.1', date: '2026-12', changes: 'The print copy and its PDF. The office chooser and the cabinet described as they stand. Error messages of the desktop app added.' },
  { rev: '1.7', date: '2026-11', changes: 'Moving records to a new case file. Pin maps. A host with no screen.' },
  { rev: '1.6', date: '2026-09', changes: 'First issue kept with the installation.' },
]
