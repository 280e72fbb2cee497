// Runs KEEPWORK.COM once under DOSBox-X (the npm package `emulators`),
// headless, on the caller's FAT images, and writes the images back as the
// program left them.
//
//   node run-dos.mjs --program KEEPWORK.COM --hard-disk c.img --ram-disk d.img
//                    --directory 'D:\WORK' --output out.txt
//
// --directory is where the program is started, on C: or D:.  For the
// start-up checks, --before 'VER SET 1 0' runs a DOSBox-X command first,
// and --launch-with 'E:\PARENT.COM 40' starts the program through another;
// --helper PARENT.COM puts that program on E: beside KEEPWORK.COM.
// --redirect '>> C:\WORK\LOG.TXT' sends the output there instead of to
// --output, which is then left empty.  --cputype 8086 (or 286, ...) sets
// the processor DOSBox-X emulates, a 386 unless told.  A program that ends
// with a status other than 0 fails the session.
//
// C: is the hard-disk image (partitioned), D: the RAM-disk image (a floppy
// image, or partitioned too), E: a directory of the emulator's own file
// system that holds the program, its output and the completion marker, so
// that nothing but the program writes to C: or D:.
//
// Standard output is redirected by DOS to LPT1, whose port DOSBox-X writes
// byte for byte into E:\OUT.TXT.  Redirected to a file (on E: or on an
// image alike), DOSBox-X dies in its own DOS_CloseFile as the program ends
// in one session out of five, and in nearly every session that has copied a
// megabyte or two: a wasm RuntimeError in the emulator, after the program
// has done all its work.  Redirected to a device it has not been seen.
// Should that crash still come, the session is run again from the same
// images, a bounded number of times; any other failure is a failure.
//
// The emulator runs in a child process per attempt.  Exit status: 0 done,
// 1 any failure.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ATTEMPTS = 3;
const KNOWN_CRASH = 3;			// a child's status for that RuntimeError
// A session that has not ended by then is stopped and fails: a program
// that waits for input would otherwise hold the suite until CTest gives up.
// The longest session of the suites takes a few seconds alone.
const SESSION_SECONDS = 60;
const here = path.dirname(fileURLToPath(import.meta.url));

function parseArguments(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || i + 1 >= argv.length)
      throw new Error(`bad argument: ${argv[i]}`);
    options[argv[i].slice(2)] = argv[i + 1];
  }
  for (const name of ['program', 'hard-disk', 'ram-disk', 'directory', 'output'])
    if (options[name] === undefined)
      throw new Error(`missing --${name}`);
  if (!/^[CD]:\\/i.test(options.directory))
    throw new Error('--directory must be a path on C: or D:');
  return options;
}

// A hard disk's geometry is given rather than guessed: fat_images.py
// makes whole cylinders of 16 heads and 63 sectors.  Either drive may
// instead be a 1.44 MB floppy image: D: when it need not hold more, C:
// when a test needs a root directory of fixed size.
const CYLINDER_BYTES = 512 * 63 * 16;
const FLOPPY_BYTES = 1474560;

// The session's commands.  The images stay mounted: unmounting them is
// itself a DOSBox-X command that now and then dies in the emulator, and
// the image files read back after the marker already hold every sector
// the program wrote (the same bytes as after an unmount).
function autoexec(options, hardDiskBytes, ramDiskBytes) {
  const directory = options.directory;
  const mount = (drive, file, bytes) => (bytes === FLOPPY_BYTES
    ? `imgmount ${drive} ${file} -t floppy`
    : `imgmount ${drive} ${file} -t hdd -fs fat -size 512,63,16,${bytes / CYLINDER_BYTES}`);
  return [
    mount('c', 'hdd.img', hardDiskBytes),
    mount('d', 'ram.img', ramDiskBytes),
    'mount e work',
    directory.slice(0, 2),
    `cd ${directory.slice(2)}`,
    ...(options.before ? [options.before] : []),
    `${options['launch-with'] ? options['launch-with'] + ' ' : ''}E:\\KEEPWORK.COM `
      + (options.redirect || '> LPT1'),
    'if errorlevel 1 echo nonzero > E:\\STATUS.TXT',
    'echo done > E:\\DONE.TXT',
  ];
}

function configuration(options, hardDiskBytes, ramDiskBytes) {
  return `[sdl]
autolock=false
[dosbox]
machine=svga_s3
memsize=16
[cpu]
core=normal
cputype=${options.cputype || '386'}
cycles=max
[dos]
ver=5.0
[parallel]
parallel1=file file:work/OUT.TXT
[autoexec]
${autoexec(options, hardDiskBytes, ramDiskBytes).join('\n')}
`;
}

function copyOf(file) {
  return new Uint8Array(fs.readFileSync(file));
}

// The functions a wasm RuntimeError's stack runs through, innermost
// first.  The stack names them by index; the package's symbol map gives
// the names.
function crashFrames(error) {
  if (!(error instanceof WebAssembly.RuntimeError) || typeof error.stack !== 'string')
    return [];
  const symbols = fs.readFileSync(
    path.join(here, 'node_modules', 'emulators', 'dist', 'wdosbox-x.js.symbols'), 'utf8');
  const names = new Map();
  for (const line of symbols.split('\n')) {
    const colon = line.indexOf(':');
    if (colon > 0)
      names.set(line.slice(0, colon), line.slice(colon + 1));
  }
  return [...error.stack.matchAll(/wasm-function\[(\d+)\]/g)]
    .map((m) => names.get(m[1]) || `wasm-function[${m[1]}]`);
}

// The known crash: a RuntimeError whose stack runs through DOSBox-X's
// DOS_CloseFile called from DOS_Terminate, the closing of the redirected
// output as the program ends.
function isKnownCrash(frames) {
  const close = frames.findIndex((name) => name.startsWith('DOS_CloseFile('));
  const terminate = frames.findIndex((name) => name.startsWith('DOS_Terminate('));
  return close >= 0 && terminate > close;
}

// The names in E:'s directory.
async function workFiles(ci) {
  const tree = await ci.fsTree();
  const work = (tree.nodes || []).find((n) => n.name === 'work');
  return work === undefined ? [] : (work.nodes || []).map((n) => n.name);
}

// One session, in this process.  Polling is for the marker, not a timer on
// the program: the session ends only when the marker is there or the
// emulator has died.
async function session(options) {
  let crash = null;
  process.on('uncaughtException', (e) => { crash = e; });
  process.on('unhandledRejection', (e) => { crash = e; });
  if (!fs.existsSync(path.join(here, 'node_modules', 'emulators')))
    return { error: `the emulator is not installed: run npm ci in ${here}` };
  await import('emulators');
  const emulators = globalThis.emulators;
  emulators.pathPrefix = path.join(here, 'node_modules', 'emulators', 'dist') + '/';

  const hardDisk = copyOf(options['hard-disk']);
  const ramDisk = copyOf(options['ram-disk']);
  const ci = await emulators.dosboxXNode([
    { path: 'hdd.img', contents: hardDisk },
    { path: 'ram.img', contents: ramDisk },
    { path: 'work/KEEPWORK.COM', contents: copyOf(options.program) },
    ...(options.helper
      ? [{ path: `work/${path.basename(options.helper)}`, contents: copyOf(options.helper) }]
      : []),
    { dosboxConf: configuration(options, hardDisk.length, ramDisk.length), jsdosConf: { version: '8' } },
  ]);
  let screen = '';
  ci.events().onStdout((text) => { screen += text; });
  let exited = false;
  ci.events().onExit(() => { exited = true; });

  let files;
  while (!(files = await workFiles(ci)).includes('DONE.TXT')) {
    if (crash !== null)
      return { crash, screen };
    if (exited)
      return { error: `the emulator ended before the marker; its screen:\n${screen}` };
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  if (crash !== null)
    return { crash, screen };
  // DOSBox-X makes the file of a redirection even when the IF is false.
  if (files.includes('STATUS.TXT')
      && new TextDecoder().decode(await ci.fsReadFile('work/STATUS.TXT')).includes('nonzero'))
    return { error: `the program ended with a status other than 0; its screen:\n${screen}` };
  for (const drive of ['C', 'D'])
    if (!screen.includes(`Drive ${drive} is mounted as`))
      return { error: `DOSBox-X did not mount the image as ${drive}:; its screen:\n${screen}` };
  fs.writeFileSync(options['hard-disk'], await ci.fsReadFile('hdd.img'));
  fs.writeFileSync(options['ram-disk'], await ci.fsReadFile('ram.img'));
  // The port makes its file at the first byte: a program that prints
  // nothing leaves none.
  fs.writeFileSync(options.output, files.includes('OUT.TXT')
    ? await ci.fsReadFile('work/OUT.TXT') : new Uint8Array(0));
  return { screen };
}

async function child(options) {
  const result = await session(options);
  if (result.crash) {
    const lastLines = result.screen.split('\n').slice(-4).join('\n');
    const frames = crashFrames(result.crash);
    process.stderr.write(`emulator crash: ${result.crash.stack || result.crash}\n`
      + `in: ${frames.join(' <- ')}\n`
      + `the screen ended with:\n${lastLines}\n`);
    process.exit(isKnownCrash(frames) ? KNOWN_CRASH : 1);
  }
  if (result.error) {
    process.stderr.write(`${result.error}\n`);
    process.exit(1);
  }
  if (process.env.KEEPWORK_DOS_CONSOLE)
    process.stderr.write(result.screen);
  process.exit(0);
}

// The images are copied aside first, so that a retried session starts from
// exactly what the caller made, not from what a crashed one left.
function parent(argv, options) {
  const saved = {
    hard: fs.readFileSync(options['hard-disk']),
    ram: fs.readFileSync(options['ram-disk']),
  };
  for (let attempt = 1; attempt <= ATTEMPTS; attempt++) {
    const run = spawnSync(process.execPath, [fileURLToPath(import.meta.url), '--child', '1', ...argv],
      { stdio: ['ignore', 'inherit', 'pipe'], encoding: 'utf8',
        timeout: SESSION_SECONDS * 1000, killSignal: 'SIGKILL' });
    if (run.error && run.error.code === 'ETIMEDOUT') {
      process.stderr.write(`the session did not end within ${SESSION_SECONDS} s and was stopped`
        + ` (a program waiting for input?)\n${run.stderr || ''}`);
      return 1;
    }
    if (run.status === 0) {
      process.stderr.write(run.stderr);
      return 0;
    }
    if (run.status !== KNOWN_CRASH) {
      process.stderr.write(run.stderr || `emulator session failed (status ${run.status}, signal ${run.signal})\n`);
      return 1;
    }
    process.stderr.write(`attempt ${attempt}: ${run.stderr}`);
    fs.writeFileSync(options['hard-disk'], saved.hard);
    fs.writeFileSync(options['ram-disk'], saved.ram);
  }
  process.stderr.write(`the emulator crashed ${ATTEMPTS} times in a row\n`);
  return 1;
}

const argv = process.argv.slice(2);
if (argv[0] === '--child') {
  await child(parseArguments(argv.slice(2)));
} else {
  let options;
  try {
    options = parseArguments(argv);
  } catch (e) {
    process.stderr.write(`run-dos: ${e.message}\n`);
    process.exit(1);
  }
  process.exit(parent(argv, options));
}
