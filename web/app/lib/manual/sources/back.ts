// Back matter of the field manual.
import { MANUAL_REVISIONS } from '../revisions'

export const glossary = `
The words this manual uses with a meaning of their own, in alphabetical order.

: board :: The cork surface of one case file, with its records and threads. Everyone who opens the case file works on the same board.
: cabinet :: The office's front room (\`/folders\`): its case files as drawers, the calendar, the card index and this manual.
: camera :: The part of a board that one device shows. Each device moves its own camera.
: case file :: One topic of the office, kept on one board: a campaign, a building, a committee. Shown as a drawer in the cabinet.
: chip :: A small rounded control at the top right of a page that reports a state and opens its dialog.
: event :: A record that gives notice of a gathering, workshop, meeting or deadline on a date.
: glossary :: This list.
: host :: The computer that serves an office to the local network, running the desktop app or \`vantry-server\`.
: index :: The office's card file of people and contacts, shared by all its boards (\`/cards\`).
: link card :: A record that leads to another case file. Left in place of records that moved to a new case file.
: lock :: The hold that the serving program keeps on an office directory (\`office.lock\`), so that no second program serves it.
: office :: One directory of records: the index, the case files and their boards and media. Two offices share nothing.
: pin :: The point of a record where threads are tied. A pin map's pins are dropped on the map.
: pin map :: A flat picture of a map or plan, beneath the other records, that takes pins.
: record :: Anything pinned to a board: a note, a list, a poll, a picture, an event and the rest.
: register :: The desktop app's list of the offices opened on its computer, shown by the office chooser.
: room :: A board or the index while somebody has it open: the host keeps it in memory and writes every change.
: thread :: A tie between two records, drawn from pin to pin in a style of its own.
`

export const errorMessages = `
The messages below are the ones most likely to be met, in the words the screen uses. Where a message names a path, a port or a file, the screen fills in the real one where this list shows {}.

## On a board or in the cabinet {#on-a-board}

: "This device cannot reach the host. Check that it is on the host's network." :: The device lost the host. Check the Wi-Fi network, wake the host, then choose **Reconnect**.
: "This board did not connect to the host." :: The board's connection failed. Reload the page; if it persists, see [Disconnected](/manual/when-something-is-wrong#disconnected).
: "The case files did not load." :: The cabinet could not read the list of case files. Choose **Refresh**.
: "The host did not create the case file." :: The host refused or failed. Check that the host's disk has space, then try again.
: "The host did not change the case file." :: A recolour, archive or unarchive failed. Try again; the drawer stays as it was.
: "The host did not delete the case file." :: The deletion failed; the case file is still there.
: "The host refused the upload. Its disk is nearly full." :: Free space on the host, then add the file again.
: "The host did not take the file." :: The upload failed. Try again; a very large file may be over the host's limit.
: "The records are on this board as they were." :: A move to a new case file was called off. Nothing was lost.
: "Vantry placed nothing on the board." :: Placing a record failed; the board is unchanged.
: "The index is on the host. This device cannot reach it." :: The index needs the host. Reconnect, then open it again.

## In the desktop app {#in-the-desktop-app}

: "Choose offices in the desktop app on the host." :: Offices are opened and created only in the desktop app's window, not from a browser.
: "{} is not there. Reconnect the drive it lives on, or locate it again." :: The office's directory is missing: an unplugged drive, or a moved folder. Plug it in, or **Locate** it.
: "That location overlaps the office at {}. An office cannot hold another one." :: Pick a location outside every other office.
: "Close this office before taking it off the list." :: The open office cannot be removed. Open another one first.
: "The host has not started yet." :: The app has no office open. Open or create one in the chooser.
: "Only the desktop app can take a backup." :: From a browser, ask the operator at the host to take the backup.
: "No case file has that id." :: The case file was deleted meanwhile. Reload the cabinet.
: "The file is larger than the host takes." :: Make the file smaller, or share it another way.
: "The host's disk is nearly full." :: Free space on the host.
: "Not a manual file name." :: The print copy asked for is not one of the manual's files. Save it from the contents page.

## From vantry-server {#from-vantry-server}

: "Port {} is in use. Stop what is using it, or pass {}." :: Another program has the port. Stop it, or choose another port with \`--http-port\` or \`--ws-port\`.
: "{} is not an office." :: The directory given with \`--office\` holds other files. Give an office directory, or an empty one with \`--create\`.
: "Stopped. The office is closed." :: Not an error: the last line of an orderly stop.
`

const revisionRows = MANUAL_REVISIONS.map((r) => `| ${r.rev} | ${r.date} | ${r.changes} |`).join('\n')

export const recordOfRevisions = `
Each issue of the manual replaces the one before. The newest is first. The issue printed on the cover and on every sheet is the one in force; discard older printed copies.

| REV | issued | changes |
${revisionRows}
`

export const colophon = `
This manual is written and kept by the makers of Vantry together with the program, and changes with it. Every copy of the program carries it; the pages on screen and the print copy are made from the same text.

## The print copy {#the-print-copy}

The PDF is printed from the page \`/manual/print\` by a headless browser, in the same typefaces as the screen. It is sized for A4 and prints on Letter paper with wider margins. Print it double-sided and keep it in a folder beside the host.

## Typefaces {#typefaces}

The text is set in Courier Prime, a typewriter face made for screen and print. The handwriting on the boards is Caveat. Both are published under the SIL Open Font License, whose text lies beside the fonts in the installation.

## Corrections {#corrections}

Where the screen and the manual disagree, the screen is right about what the program does now, and the manual should be corrected in its next issue.
`
