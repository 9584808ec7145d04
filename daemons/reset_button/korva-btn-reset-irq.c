/*
 * korva-btn-reset-irq: watches the board's reset button (GPIO chip 7, line 8, active low)
 * and acts on how long it is held: 2 to 6 s shuts the board down on release, 6 to 10 s
 * blinks the LEDs, beyond 10 s leaves the factory-reset marker for the manager, installs the
 * factory image and shuts down.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <gpiod.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define CHIP_NUMBER 7
#define LINE_OFFSET 8
#define CONSUMER "krv_consumer"

#define CMD_LEDS_ON "echo 1 | tee /sys/class/leds/led-nuv/brightness /sys/class/leds/led-user/brightness > /dev/null"
#define CMD_LEDS_OFF "echo 0 | tee /sys/class/leds/led-nuv/brightness /sys/class/leds/led-user/brightness > /dev/null"
#define MARKER_PATH "/opt/korva/config/permanent/factory_reset.vmx"
#define CMD_MARKER "touch " MARKER_PATH
#define CMD_FACTORY_IMAGE "swupdate-client -v /opt/.korva/korva_one.swu"
#define CMD_SHUTDOWN "sudo shutdown now"

extern char **environ;

static atomic_int running = 1;
static atomic_bool thread_running = false;
static atomic_bool factory_reset_in_progress = false;
static struct gpiod_line *line;
static pthread_t thread_id;
static bool thread_started; /* a checking thread was started and not yet joined */

/* What a step of the checking thread does at t seconds into the press. */
enum press_action { PRESS_NONE, PRESS_ARMED, PRESS_BLINK, PRESS_FACTORY_RESET };

void print_time(void)
{
	time_t now = time(NULL);
	struct tm local;
	char text[32];

	if (localtime_r(&now, &local) == NULL) {
		perror("localtime failed!");
		return;
	}
	strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
	printf("%s ", text);
}

static void error_message(const char *text)
{
	int err = errno;

	print_time();
	fflush(stdout);
	errno = err;
	perror(text);
}

static void note(const char *text)
{
	print_time();
	puts(text);
	fflush(stdout);
}

/*
 * Runs a fixed command through the system shell and waits for it; its result is not looked
 * at. Not system(): that ignores SIGINT in the whole process while a command runs, and a stop
 * request during an LED write would be lost. The shell gets an empty signal mask.
 */
static void run_shell(const char *command)
{
	char *argv[] = { "sh", "-c", (char *)command, NULL };
	posix_spawnattr_t attr;
	sigset_t none;
	pid_t pid;
	int status;

	fflush(stdout);
	sigemptyset(&none);
	posix_spawnattr_init(&attr);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
	if (posix_spawn(&pid, "/bin/sh", NULL, &attr, argv, environ) == 0) {
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			;
	}
	posix_spawnattr_destroy(&attr);
}

static void sleep_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };

	nanosleep(&ts, NULL);
}

enum press_action press_window(double t, bool *shutdown_armed, bool *blink)
{
	if (t >= 2.0 && t <= 6.0) {
		*shutdown_armed = true;
		return PRESS_ARMED;
	}
	if (t > 6.0 && t <= 10.0) {
		*blink = true;
		*shutdown_armed = false;
		return PRESS_BLINK;
	}
	if (t > 10.0) {
		*blink = false;
		*shutdown_armed = false;
		return PRESS_FACTORY_RESET;
	}
	return PRESS_NONE;
}

/*
 * Only a file at the marker's path asks the manager for a reset, and touch leaves anything else
 * there (a folder, a FIFO) as it is: whatever stands there is renamed to <name>.rejected first,
 * so the touch makes the file. The path is under the board root KORVA_ROOT names, if any.
 */
static void set_aside_marker(void)
{
	const char *root = getenv("KORVA_ROOT");
	char path[PATH_MAX], aside[PATH_MAX + 16];
	struct stat st;

	snprintf(path, sizeof(path), "%s%s", root ? root : "", MARKER_PATH);
	if (lstat(path, &st) != 0 || S_ISREG(st.st_mode))
		return;
	snprintf(aside, sizeof(aside), "%s.rejected", path);
	if (rename(path, aside) == 0)
		note("Factory reset marker " MARKER_PATH " is not a file: set aside as " MARKER_PATH ".rejected");
	else
		error_message("Factory reset marker " MARKER_PATH " is not a file and could not be set aside");
}

static void factory_reset(void)
{
	puts("Button pressed between for 10 seconds, system factory setting...");
	fflush(stdout);
	factory_reset_in_progress = true;
	run_shell(CMD_LEDS_ON);
	set_aside_marker();
	run_shell(CMD_MARKER);
	run_shell(CMD_FACTORY_IMAGE);
	run_shell(CMD_LEDS_OFF);
	run_shell(CMD_SHUTDOWN);
}

void *button_check_thread(void *arg)
{
	struct timespec start, now;
	bool shutdown_armed = false;
	bool blink = false;

	(void)arg;
	if (clock_gettime(CLOCK_MONOTONIC, &start) != 0) {
		error_message("clock_gettime failed!");
		return NULL;
	}
	for (;;) {
		int value = gpiod_line_get_value(line);
		double t;

		if (value != 0 || !running) {
			if (value == -1) {
				error_message("gpiod_line_get_value failed!");
			} else if (shutdown_armed) {
				note("Button pressed between 3 to 5 seconds, shutting down system...");
				run_shell(CMD_SHUTDOWN);
			}
			thread_running = false;
			return NULL;
		}
		sleep_ms(100);
		if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
			/* thread_running stays set: no further press is timed until a restart. */
			error_message("clock_gettime failed!");
			return NULL;
		}
		t = (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
		if (press_window(t, &shutdown_armed, &blink) == PRESS_FACTORY_RESET) {
			factory_reset();
			thread_running = false;
			return NULL;
		}
		if (blink) {
			run_shell(CMD_LEDS_ON);
			sleep_ms(200);
			run_shell(CMD_LEDS_OFF);
			sleep_ms(200);
		}
	}
}

void exit_handler(int sig)
{
	if (sig == SIGINT)
		running = 0;
}

/* SIGINT must reach the main thread, whose event wait it ends: the checking thread blocks it. */
static int start_check_thread(void)
{
	sigset_t block, old;
	int rc;

	sigemptyset(&block);
	sigaddset(&block, SIGINT);
	pthread_sigmask(SIG_BLOCK, &block, &old);
	rc = pthread_create(&thread_id, NULL, button_check_thread, NULL);
	pthread_sigmask(SIG_SETMASK, &old, NULL);
	return rc;
}

int main(void)
{
	struct gpiod_chip *chip;
	struct sigaction sa;

	printf(" Korva reset handler v 1.0.0 \n");
	fflush(stdout);

	chip = gpiod_chip_open_by_number(CHIP_NUMBER);
	if (chip == NULL) {
		error_message("Open chip failed");
		return -1;
	}
	line = gpiod_chip_get_line(chip, LINE_OFFSET);
	if (line == NULL) {
		error_message("Get line failed");
		gpiod_chip_close(chip);
		return -1;
	}
	if (gpiod_line_request_both_edges_events(line, CONSUMER) < 0) {
		error_message("Request event notification failed");
		gpiod_chip_close(chip);
		return -1;
	}
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = exit_handler;
	sigemptyset(&sa.sa_mask);
	if (sigaction(SIGINT, &sa, NULL) != 0) {
		error_message("Signal handler registration failed!");
		gpiod_line_release(line);
		gpiod_chip_close(chip);
		return -1;
	}

	while (running) {
		struct gpiod_line_event event;
		int rc = gpiod_line_event_wait(line, NULL);

		if (rc < 0) {
			error_message("Event wait failed!");
			break;
		}
		if (rc == 0 || factory_reset_in_progress) {
			sleep(1);
			continue;
		}
		if (gpiod_line_event_read(line, &event) != 0) {
			error_message("Read event failed!");
			break;
		}
		if (event.event_type == GPIOD_LINE_EVENT_FALLING_EDGE && !thread_running) {
			note("Falling edge detected...");
			run_shell(CMD_LEDS_ON);
			if (thread_started) {
				pthread_join(thread_id, NULL);
				thread_started = false;
			}
			/*
			 * Set before the thread exists: a press over before its first check clears it
			 * again, instead of leaving it set with no thread to clear it.
			 */
			thread_running = true;
			errno = start_check_thread();
			if (errno != 0) {
				thread_running = false;
				error_message("Thread creation failed");
				break;
			}
			thread_started = true;
		} else if (event.event_type == GPIOD_LINE_EVENT_RISING_EDGE) {
			note("Rising edge detected...");
			run_shell(CMD_LEDS_OFF);
		}
	}

	if (thread_running) {
		errno = pthread_cancel(thread_id);
		if (errno != 0)
			error_message("Thread cancelation failed!");
	}
	if (thread_started) {
		errno = pthread_join(thread_id, NULL);
		if (errno != 0)
			error_message("Thread join failed!");
		thread_started = false;
	}
	gpiod_line_release(line);
	gpiod_chip_close(chip);
	return 0;
}
