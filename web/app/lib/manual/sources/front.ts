// Front matter of the field manual.

export const aboutThisManual = `
This manual is for the person who keeps a group's records on Vantry: the organizer who set up the host, the volunteer who takes over the laptop at the next meeting, and anyone who joins a board from a phone and wants to know what the buttons do. It assumes no one is at hand to ask. Everything the system does can be learned from these pages and from the messages on the screen, which are written to be read.

## What Vantry is {#what-vantry-is}

Vantry is a local-network board for grassroots organizing. A group keeps its records in an [[office]]: one directory on one computer. That computer is the [[host]]. People in the same room, on the same network, open the office in a web browser or in the desktop app and work on shared boards together. Every change anyone makes reaches everyone else at once, and the host writes it to disk as it arrives.

Nothing leaves the building. The host answers only devices on its own local network. It needs no internet connection, no account with anybody, and no server somewhere else. When the host is switched off, the records are in its office directory and nowhere else.^[A backup copy is made only when someone asks for one, or on the schedule someone set. See [Custody of Records](/manual/custody-of-records).]

## How the manual is laid out {#how-laid-out}

The **front matter** explains the manual itself, its printing conventions, the pieces of the installation and a first session from start to finish. Read it once.

The ten **parts** follow the way work is done: the cabinet of case files, the board, the kinds of records, threads, working together, dates, finding things, the custody of records, what to do when something is wrong, and running a host that has no screen. Each part can be read on its own.

The **back matter** holds the [[glossary]], a list of the error messages with what they mean, the record of revisions and the colophon.

## Keeping the manual {#keeping-the-manual}

The manual travels with the installation: every copy of Vantry carries it, and the printed copy is made from the same text. Choose **print copy** on the contents page to save it as a PDF, and print it on A4 or Letter paper. Keep the printed copy with the host computer, where the next operator will find it.

> NOTE: On screen, the Left and Right Arrow keys turn to the previous and next section, and Escape returns to the contents. See [Notation](/manual/notation).
`

export const notation = `
The manual prints the things you see and press in a few fixed ways, so that you can tell at a glance whether a word is a button, a key, a message or a name you type.

## Buttons and fields {#buttons-and-fields}

The names of buttons, fields and menu entries are printed in bold, exactly as they read on the screen: **New office**, **Frame all**, **Search board…**. When a button is an icon, its name is the tip that appears when the pointer rests on it.

## Keys {#keys}

Keys are printed in small capitals inside square brackets, as on the screens themselves: [ENTER], [ESC]. A key held with another is joined by a hyphen. Vantry uses very few keys; each is listed where it matters.

| key | where | what it does |
| [ESC] | a board | cancels placing a record or drawing a thread |
| [DELETE] or [BACKSPACE] | a board | takes the selected records or threads off the board |
| [ESC] | the manual | returns to the contents |
| [LEFT] and [RIGHT] | the manual | the previous and the next section |

Keys never act while you are typing in a field. A board's shortcuts wait until the field loses the focus.

## Messages {#messages}

What the system says is printed between double quotes, word for word: "This office is closed". The [Error Messages](/manual/error-messages) list gives each failure message with its cause and remedy.

## Paths and commands {#paths-and-commands}

Directory paths, file names and commands are printed in a typewriter face: \`vantry-server serve --office /srv/vantry/office\`. Type them as printed.

## Cautions and notes {#cautions-and-notes}

> NOTE: A note adds something useful that is easy to miss.

> CAUTION: A caution warns of a step that can cost records or work if done carelessly. Read it before you act.

## Figures and references {#figures-and-references}

Figures are numbered within each part: FIG. 2-1 is the first figure of part 2. A section mark and a number, such as § 8, refers to a part of the manual. Words underlined with dots lead to the [[glossary]].
`

export const theInstallation = `
An installation has three pieces: the office directory that holds the records, a program that serves it, and the devices that open it. This section says what each piece is and where it lives.

## The office directory {#the-office-directory}

An [[office]] is one directory on disk. Inside it are the office's name and settings (\`office.json\`), the list of its [[case file|case files]] (\`folders.json\`), one store for each board, the [[index]] of people, and the pictures, videos and documents that were put on the boards. Two offices share nothing; a group that keeps two offices keeps two separate sets of records.

While a program serves an office it holds a lock on the directory (\`office.lock\`), so that no second program opens the same office and writes over it. The lock is let go when the program stops.

> CAUTION: Do not put an office in a folder that Dropbox, OneDrive, Google Drive or iCloud Drive synchronizes. Their sync clients copy files while Vantry writes them and corrupt the boards. Vantry warns when an office lies in such a folder.

## The desktop app {#the-desktop-app}

The desktop app, **Vantry**, shows the office in a window of its own. While it has an office open it is also the host: it serves that office to every browser on the local network, on the HTTP port 3883 when that port is free. It keeps a register of the offices opened on this computer, which the office chooser shows as a row of doors.^[The register lives in the app's data directory, \`~/Library/Application Support/it.vtry.desktop\` on a Mac.]

## The server program {#the-server-program}

\`vantry-server\` serves one office with no window at all. It suits a computer that stays in a cupboard: it starts, prints the addresses to open, and serves until it is stopped. On a Mac it can install itself as a service that serves the office from boot. See [A Host with No Screen](/manual/a-host-with-no-screen).

## The devices {#the-devices}

Any device with a modern web browser joins the office: a laptop, a tablet or a phone on the same network as the host. It needs nothing installed. The host refuses devices on other networks and refuses requests made by pages of other web sites, so a board cannot be reached from the internet or tampered with by a web page someone happens to have open.

!fig installation | One host, one office, the devices of the room.
    +-------------------------+        local network only
    |  HOST                   |   <----------------------->  laptop (browser)
    |  Vantry or vantry-server|   <----------------------->  phone  (browser)
    |  +-------------------+  |   <----------------------->  tablet (browser)
    |  | OFFICE directory  |  |
    |  +-------------------+  |
    +-------------------------+

{fig:installation} shows the arrangement. Only the host writes the office directory. The devices hold copies of what they show and send every change to the host.
`

export const theFirstSession = `
This section walks through a first session: an office is made, a case file is opened, and the room starts working on one board. Allow ten minutes.

## Open or make the office {#open-or-make-the-office}

Start the desktop app. When no office is open, it shows the office chooser. Choose **New office**, type the office's name (for example "Riverside Tenants Union"), then **Choose a location** and pick a directory on a disk nothing syncs. The chooser checks the place at once: it refuses a place inside another office, or one that already holds files, and it warns about a synced folder. Choose **Create**. The app closes the chooser, opens the new office and shows its cabinet.

On a host with no screen, start \`vantry-server serve --office DIR --create\` instead; it makes the office if the directory is empty.

## Tell the room where to go {#tell-the-room}

Every page of a board has a chip **Connect** at the top right. It shows the address that other devices open, as text and as a QR code that a phone's camera reads. Anyone on the network who opens that address joins the office. Nobody needs an account.

## Give yourself a name {#give-yourself-a-name}

Until you give a name, a device appears to the others as "User_" and four letters. Choose the name chip at the top right and type your name. The name and a colour mark your pointer, your selections and the text you type, so that others see who is doing what. See [Working Together](/manual/working-together).

## Open a case file {#open-a-case-file}

The [[cabinet]] shows the office's case files as drawers. A new office has one, "Default". Name a new case file in the cabinet and it opens on its own board. A [[board]] is an endless cork surface: drag the empty cork to move about, and use the wheel or two fingers to zoom.

## Put up the first records {#first-records}

The toolbar at the left holds one button per kind of record. Choose **Add text note**, then click the cork where the note goes, and type. Put up a to-do list for the week's tasks and an event for the next meeting. Tie the meeting to the list with a [[thread]]: press a pin of one card and release it on the other.

## End the session {#end-the-session}

There is nothing to save. Every change is on the host's disk a moment after it is made. Close the browser tabs; quit the app or stop the server when the room is done. The next time the office opens, every board is as it was left.

> NOTE: Before the first real meeting, read [Custody of Records](/manual/custody-of-records) and take a backup. Records that exist on one computer only are lost with it.
`
